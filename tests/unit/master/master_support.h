// Helpers of the master-file and master-index tests: master files and
// indexes carrying an embedded checksum line made from them at run time.
#pragma once

#include <string>

#include <openssl/evp.h>

#include "tests/support/fixture_bytes.h"

namespace master_test {

// The bytes an index checksum covers: CR LF line ends count as LF.
inline std::string index_bytes(const std::string &content) {
    std::string out;
    for (size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
        out.push_back(content[i]);
    }
    return out;
}

// Content followed by the short MD5 checksum line of a master file or index.
inline std::string with_md5_line(const std::string &content) {
    return content + "<" + dvx_test::hex_digest(index_bytes(content), EVP_md5()) + ">\n";
}

// Content followed by a SHA-256 CHECKSUM element of type IDX.
inline std::string with_sha256_line(const std::string &content) {
    return content + "<CHECKSUM type=\"IDX\" algorithm=\"SHA256\" value=\"" +
           dvx_test::hex_digest(index_bytes(content), EVP_sha256()) + "\"/>\n";
}

}  // namespace master_test
