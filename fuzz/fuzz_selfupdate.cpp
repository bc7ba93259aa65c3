// Fuzz target: the self-update settings file that an updater of an earlier
// release hands to this one (UTF-16LE with or without its mark), every line
// kind included: FILE_TO_REMOVE lines are left alone by the reader, so no
// input deletes anything on the machine the fuzzer runs on.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "updater/updatelib/UpdateSelfUpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string file = dvx_fuzz::path("selfUpdateSettings.txt");
    static dvx_fuzz::Settings settings;
    static bool configured = [] {
        settings.set(&UpdateSettings::selfupdate_settings_file, file);
        return true;
    }();
    (void)configured;
    if (!dvx_fuzz::write_file(file, data, size)) return 0;
    dvx_fuzz::Session s(&settings);
    if (s.session == nullptr) return 0;
    selfupd_read_settings(s.session);
    return 0;
}
