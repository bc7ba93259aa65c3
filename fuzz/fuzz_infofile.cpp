// Fuzz target: an information file as the session loads it from a local
// update source (unpacking, checksum line, XML parse, MODULE scan, INCLUDE
// and DEPEND). With the first byte odd the input is the body of an UPDATE
// document closed after a correct SHA-256 line, so that the XML behind the
// check is reached; else the input is the whole document.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/dstring.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/fixture_bytes.h"
#include "updater/updatelib/UpdateInfoFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string source = dvx_fuzz::path("source");
    static dvx_fuzz::Settings settings;
    static bool configured = [] {
        std::filesystem::create_directories(source);
        settings.set(&UpdateSettings::internet_servers, source);
        settings.set(&UpdateSettings::product_info_file, "x.info.gz");
        return true;
    }();
    (void)configured;
    if (size == 0) return 0;
    std::string document(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] & 1) {
        std::string head = "<?xml version=\"1.0\"?>\n<UPDATE>\n" + document + "\n";
        document = head + "<CHECKSUM type=\"INFO\" algorithm=\"SHA256\" value=\"" +
                   dvx_test::hex_digest(head, EVP_sha256()) + "\"/>\n</UPDATE>\n";
    }
    if (!dvx_fuzz::write_file(source + "/x.info.gz", dvx_test::gzip(document, 1))) return 0;

    dvx_fuzz::Session s(&settings);
    if (s.session == nullptr) return 0;
    DynString regular = dstr_new_cstr(source.c_str());
    dstr_assign_share(&s.session->peak_list, s.session->config->peak_servers);
    if (session_select_server(s.session, &regular, &s.session->peak_list, SESSION_CHOICE_FIRST) ==
        0)
        session_load_info_files(s.session);
    dstr_release(&regular);
    return 0;
}
