// Fuzz target: the self-update settings file that a relaunched updater reads
// (UTF-16LE with or without its mark). FILE_TO_REMOVE lines delete the named
// file at once, so inputs holding that key are not run: a fuzzer must not
// delete files on the machine it runs on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "updater/updatelib/UpdateSelfUpdate.h"

namespace {

bool names_file_to_remove(const uint8_t *data, size_t size) {
    static const std::string key = [] {
        std::string k;
        for (char c : std::string("FILE_TO_REMOVE")) {
            k.push_back(c);
            k.push_back('\0');
        }
        return k;
    }();
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    return bytes.find(key) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string file = dvx_fuzz::path("selfUpdateSettings.txt");
    static dvx_fuzz::Settings settings;
    static bool configured = [] {
        settings.set(&UpdateSettings::selfupdate_settings_file, file);
        return true;
    }();
    (void)configured;
    if (names_file_to_remove(data, size)) return -1;  // not added to the corpus
    if (!dvx_fuzz::write_file(file, data, size)) return 0;
    dvx_fuzz::Session s(&settings);
    if (s.session == nullptr) return 0;
    selfupd_read_settings(s.session);
    return 0;
}
