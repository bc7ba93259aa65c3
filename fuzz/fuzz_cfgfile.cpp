// Fuzz target: the configuration file, in any of its encodings, read against
// the program's configuration-file table and parsed like the command line.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "updater/updatelib/src/UpdateOptions.h"

namespace {

int quiet_print(const char *, ...) {
    return 0;
}
const UpdateOptionPrinters kQuietPrinters = {quiet_print, quiet_print};
const uint8_t kNoLibraryTable = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static dvx_fuzz::Settings init;  // the runtime, once
    static const std::string file = dvx_fuzz::path("dorvinax.conf");
    static const std::u16string wide_file = dvx_fuzz::wide(file);
    if (!dvx_fuzz::write_file(file, data, size)) return 0;
    UpdateOptionSet *set = nullptr;
    if (upd_options_create(&set, upd_command_line_options, upd_config_file_options, &kQuietPrinters,
                           &kNoLibraryTable) != 0)
        return 0;
    upd_options_read_config_file(set, wide_file.c_str());
    upd_options_destroy(&set);
    return 0;
}
