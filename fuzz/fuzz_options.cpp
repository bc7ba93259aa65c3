// Fuzz target: the command line, parsed against the program's option table.
// The input is split into arguments at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static dvx_fuzz::Settings init;  // the runtime, once
    std::vector<std::string> args = {"dorvinax"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty()) args.push_back(current);
    if (args.size() > 64) return 0;
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    dvx_fuzz::Options options;
    if (options.set == nullptr) return 0;
    upd_options_parse_command_line(options.set, static_cast<int>(args.size()), argv.data());
    return 0;
}
