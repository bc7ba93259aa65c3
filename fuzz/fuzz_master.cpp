// Fuzz target: the master file's and master index's embedded checksum line
// and the index's SERVERS, PRODUCTINFO and UPDATEROOT lines. With the first
// byte odd the input gets a correct MD5 line appended, so that the index
// lines behind the check are reached.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/dstring.h"
#include "fuzz/fuzz_support.h"
#include "platform/checksum.h"
#include "updater/updatelib/src/UpdateMaster.h"
#include "updater/updatelib/src/UpdateReport.h"

namespace {

std::string md5_hex(const std::string &bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
        hex.push_back(kHex[out[i] >> 4]);
        hex.push_back(kHex[out[i] & 15]);
    }
    return hex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static dvx_fuzz::Settings settings;
    if (size == 0) return 0;
    std::string content(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] & 1) content += "<" + md5_hex(content) + ">\n";
    static const std::string file = dvx_fuzz::path("product.idx");
    if (!dvx_fuzz::write_file(file, content)) return 0;

    dvx_fuzz::Session s(&settings);
    if (s.session == nullptr) return 0;
    DynString p = dstr_new_cstr(file.c_str());
    if (checksum_verify_embedded(&settings.s, dvx_fuzz::quiet_message, p, CHECKSUM_MODE_INDEX,
                                 s.session->object_pool) == 0) {
        uint8_t replaced = 0;
        session_parse_master_index(s.session, p, &replaced);
    }
    dstr_release(&p);
    return 0;
}
