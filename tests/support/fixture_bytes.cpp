// Gzip members and hexadecimal digests for fixtures, by zlib and OpenSSL.
#include "tests/support/fixture_bytes.h"

#include <zlib.h>

namespace dvx_test {

std::string gzip(std::string_view data, int level) {
    z_stream z{};
    // 15 + 16: the largest window, with a gzip header and trailer.
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
    // The bound is taken after deflateInit2, so it reflects the window and gzip settings chosen
    // there, and the 64 extra bytes are headroom beyond it; with room for everything, the single
    // deflate call with Z_FINISH should reach Z_STREAM_END, and any other outcome makes the result
    // empty.
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    // total_out counts only the bytes deflate wrote, which trims the zero fill left from the
    // oversized buffer.
    out.resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END ? out : "";
}

// When any digest step fails, ok stays false and the loop writes nothing, so the answer is an
// empty string rather than a partial digest.
std::string hex_digest(std::string_view bytes, const EVP_MD *md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
              EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1 &&
              EVP_DigestFinal_ex(ctx, out, &length) == 1;
    EVP_MD_CTX_free(ctx);
    std::string hex;
    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; ok && i < length; ++i) {
        // Each byte gives two digits, high nibble first; for example, byte 0x3c becomes "3c".
        hex.push_back(kHex[out[i] >> 4]);
        hex.push_back(kHex[out[i] & 15]);
    }
    return hex;
}

std::string with_md5_line(std::string_view content) {
    // The digest covers content only, not the angle brackets or the newline added around it.
    return std::string(content) + "<" + hex_digest(content, EVP_md5()) + ">\n";
}

std::string info_document(std::string_view body) {
    const std::string head = "<?xml version=\"1.0\"?>\n<UPDATE>\n" + std::string(body) + "\n";
    // The SHA-256 covers head, meaning the declaration, the opening root tag, the body and its
    // newline, but not the checksum line itself or the closing tag.
    return head + "<CHECKSUM type=\"INFO\" algorithm=\"SHA256\" value=\"" +
           hex_digest(head, EVP_sha256()) + "\"/>\n</UPDATE>\n";
}

std::string file_element(std::string_view name, std::string_view packed, std::string_view content,
                         std::string_view extra) {
    // ZIPSIZE and the ZIP checksum describe the packed bytes, and the FILE checksum describes the
    // unpacked content; name and extra are pasted in verbatim, without XML escaping.
    return "<FILE><NAME value=\"" + std::string(name) + "\"/><OS value=\"WINNTFAM\"/>" +
           std::string(extra) + "<ZIPSIZE value=\"" + std::to_string(packed.size()) + "\"/>" +
           "<CHECKSUM type=\"ZIP\" algorithm=\"SHA256\" value=\"" +
           hex_digest(packed, EVP_sha256()) + "\"/>" +
           "<CHECKSUM type=\"FILE\" algorithm=\"SHA256\" value=\"" +
           hex_digest(content, EVP_sha256()) + "\"/></FILE>";
}

}  // namespace dvx_test
