// Fuzz target: the message catalogue file and the lookups over it. With the
// first byte odd the rest of the input is the inflated table (the harness
// compresses it and writes the header, the highest id taken from the next
// byte), so that the table checks and lookups are reached; else the input is
// the whole file.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "fuzz/fuzz_support.h"
#include "logging/msgcat.h"

namespace {

void put32(std::string *b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>(v >> (8 * i));
}

std::string catalogue(const std::string &table, uint32_t highest) {
    uLongf packed_size = compressBound(table.size());
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef *>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef *>(table.data()), table.size(), 1) != Z_OK)
        return "";
    packed.resize(packed_size);
    std::string file(36, '\0');
    put32(&file, 0, MSGCAT_MAGIC);
    put32(&file, 8, highest);
    put32(&file, 12, 36);
    put32(&file, 16, static_cast<uint32_t>(packed.size()));
    put32(&file, 20, static_cast<uint32_t>(table.size()));
    return file + packed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static dvx_fuzz::Settings init;  // the runtime, once
    static const std::string file = dvx_fuzz::path("cat.dxr");
    static const std::u16string wide_file = dvx_fuzz::wide(file);
    if (size < 2) return 0;
    std::string bytes;
    uint32_t highest = data[1];
    if (data[0] & 1) {
        bytes = catalogue(std::string(reinterpret_cast<const char *>(data + 2), size - 2), highest);
    } else {
        bytes.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    }
    if (!dvx_fuzz::write_file(file, bytes)) return 0;
    MessageCatalogue *cat = nullptr;
    if (msgcat_open(&cat, wide_file.c_str()) != 0) return 0;
    static const char16_t *const kArgs[] = {u"one", u"two", u"three", u"four", u"five", nullptr};
    for (uint32_t id = 0; id <= highest + 1 && id < 300; ++id) {
        for (int count = 0; count <= 5; count += 1) {
            const char16_t *args[6] = {};
            for (int i = 0; i < count; ++i) args[i] = kArgs[i];
            DynString out = dstr_empty_block;
            msgcat_get(cat, &out, static_cast<int32_t>(id), args);
            dstr_release(&out);
        }
    }
    msgcat_close(&cat);
    return 0;
}
