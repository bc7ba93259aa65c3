// Fuzz target: the embedded checksum line that master files, indexes and
// information files end with, piece by piece and over a whole file in both
// modes. The first byte picks the mode.
#include <apr_file_io.h>
#include <apr_general.h>
#include <apr_pools.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "platform/checksum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static apr_pool_t *root = [] {
        apr_pool_t *p = nullptr;
        if (apr_initialize() != APR_SUCCESS || apr_pool_create(&p, nullptr) != APR_SUCCESS)
            std::abort();
        return p;
    }();
    if (size == 0) return 0;
    const uint32_t mode = (data[0] & 1) ? CHECKSUM_MODE_INFO : CHECKSUM_MODE_INDEX;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t length = size - 1;

    // Pieces as a reader hands them over: lines, cut at 1023 bytes; only a
    // piece that begins a line is asked whether it is the checksum line.
    ChecksumLineParser *parser = nullptr;
    if (checksum_line_parser_create(&parser, mode) == 0) {
        size_t at = 0;
        bool line_start = true;
        while (at < length) {
            size_t end = at;
            while (end < length && end - at < 1023 && text[end] != '\n') ++end;
            if (end < length && text[end] == '\n') ++end;
            bool is_line = false;
            if (line_start) checksum_line_parse(parser, text + at, end - at, &is_line);
            line_start = text[end - 1] == '\n';
            at = end;
        }
        const char *value = nullptr;
        uint64_t value_length = 0;
        uint32_t algorithm = 0;
        checksum_line_value(parser, &value, &value_length);
        checksum_line_algorithm(parser, &algorithm);
        checksum_line_parser_destroy(&parser);
    }

    static const std::string file = dvx_fuzz::path("embedded.txt");
    if (!dvx_fuzz::write_file(file, text, length)) return 0;
    apr_pool_t *pool = nullptr;
    if (apr_pool_create(&pool, root) != APR_SUCCESS) return 0;
    apr_file_t *f = nullptr;
    if (apr_file_open(&f, file.c_str(), APR_FOPEN_READ | APR_FOPEN_BUFFERED, APR_OS_DEFAULT,
                      pool) == APR_SUCCESS) {
        checksum_verify_stream(f, pool, mode);
        apr_file_close(f);
    }
    apr_pool_destroy(pool);
    return 0;
}
