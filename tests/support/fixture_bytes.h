// Fixture bytes made with the real libraries at run time: gzip members as
// the updater unpacks them, hexadecimal digests for checksum lines, and the
// checked files of an update source built from them.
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

// Content followed by its MD5 line, as master and index files end.
std::string with_md5_line(std::string_view content);

// An information file around body: the XML declaration, the root, and the
// SHA-256 checksum line over every byte before it.
std::string info_document(std::string_view body);

// One FILE element (OS WINNTFAM) for content served packed as packed, with
// its ZIP and FILE SHA-256 checksums; extra goes after OS.
std::string file_element(std::string_view name, std::string_view packed, std::string_view content,
                         std::string_view extra = {});

}  // namespace dvx_test
