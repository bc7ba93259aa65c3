// Fuzz target: the configuration file, in any of its encodings, read against
// the program's configuration-file table and parsed like the command line.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static dvx_fuzz::Settings init;  // the runtime, once
    static const std::string file = dvx_fuzz::path("dorvinax.conf");
    static const std::u16string wide_file = dvx_fuzz::wide(file);
    if (!dvx_fuzz::write_file(file, data, size)) return 0;
    dvx_fuzz::Options options;
    if (options.set == nullptr) return 0;
    upd_options_read_config_file(options.set, wide_file.c_str());
    return 0;
}
