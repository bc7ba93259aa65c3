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
#include "tests/support/fixture_bytes.h"
#include "updater/updatelib/UpdateMaster.h"
#include "updateapi/UpdateReport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static dvx_fuzz::Settings settings;
    if (size == 0) return 0;
    std::string content(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] & 1) content += "<" + dvx_test::hex_digest(content, EVP_md5()) + ">\n";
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
