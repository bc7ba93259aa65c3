// Fixture bytes made with the real libraries at run time: gzip members as
// the updater unpacks them, and hexadecimal digests for checksum lines.
#pragma once

#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace dvx_test {

// One gzip member holding data, packed at a zlib level (0 to 9). Empty when
// zlib fails: a gzip member is never empty, not even one of no bytes.
std::string gzip(std::string_view data, int level);

// The lower-case hexadecimal digest of the bytes; empty when the crypto
// library fails.
std::string hex_digest(std::string_view bytes, const EVP_MD *md);

}  // namespace dvx_test
