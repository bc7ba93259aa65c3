// Base64 by APR, the reference the tests hold the mail code's own coding and
// the SMTP dialogue's login lines to.
#pragma once

#include <apr_base64.h>

#include <string>
#include <vector>

namespace dvx_test {

inline std::string apr_b64_encode(const std::string &text) {
    std::vector<char> out(apr_base64_encode_len(int(text.size())));
    int n = apr_base64_encode_binary(
        out.data(), reinterpret_cast<const unsigned char *>(text.data()), int(text.size()));
    // n counts the terminating NUL.
    return std::string(out.data(), size_t(n > 0 ? n - 1 : 0));
}

inline std::string apr_b64_decode(const std::string &encoded) {
    std::vector<char> out(apr_base64_decode_len(encoded.c_str()) + 1);
    int n =
        apr_base64_decode_binary(reinterpret_cast<unsigned char *>(out.data()), encoded.c_str());
    return std::string(out.data(), size_t(n));
}

}  // namespace dvx_test
