// Helpers of the master-file and master-index tests: digests computed with
// the crypto library, and master files and indexes carrying an embedded
// checksum line made from them at run time.
#pragma once

#include <string>

#include <openssl/evp.h>

namespace master_test {

// Lower-case hexadecimal digest of the bytes ("md5" or "sha256").
inline std::string digest_hex(const std::string &bytes, const EVP_MD *md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    EVP_DigestFinal_ex(ctx, out, &length);
    EVP_MD_CTX_free(ctx);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[out[i] >> 4]);
        hex.push_back(kHex[out[i] & 15]);
    }
    return hex;
}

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
    return content + "<" + digest_hex(index_bytes(content), EVP_md5()) + ">\n";
}

// Content followed by a SHA-256 CHECKSUM element of type IDX.
inline std::string with_sha256_line(const std::string &content) {
    return content + "<CHECKSUM type=\"IDX\" algorithm=\"SHA256\" value=\"" +
           digest_hex(index_bytes(content), EVP_sha256()) + "\"/>\n";
}

}  // namespace master_test
