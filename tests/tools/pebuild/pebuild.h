// Test-only builder of small PE32 / PE32+ images: sections, an optional
// version resource with VS_FIXEDFILEINFO, a certificate table, and the header
// offsets that signing and version tests need.
//
// Typical use:
//   PeBuildSpec spec;                       // PE32+, 16 directories, one .text
//   spec.with_version = true;
//   spec.file_version_ms = 0x00080002;      // 8.2
//   spec.file_version_ls = 0x00030004;      // .3.4
//   std::vector<uint8_t> image = pebuild_image(spec);
//   pebuild_write_file("/tmp/x.exe", image);
//   pebuild_append_certificate("/tmp/x.exe", 1024, 0x1234);
#ifndef DVX_TESTS_TOOLS_PEBUILD_PEBUILD_H
#define DVX_TESTS_TOOLS_PEBUILD_PEBUILD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PeSectionSpec {
    std::string name;                        // at most 8 characters
    std::vector<uint8_t> data;               // raw bytes, padded to the file alignment
    uint32_t characteristics = 0x60000020u;  // code, execute, read
};

struct PeBuildSpec {
    bool pe32_plus = true;          // false: PE32 (magic 0x10B), true: PE32+ (0x20B)
    uint32_t directory_count = 16;  // NumberOfRvaAndSizes; 4 or fewer has no security entry
    uint32_t checksum = 0;          // the optional header's CheckSum field
    std::vector<PeSectionSpec> sections = {{".text", std::vector<uint8_t>(600, 0xC3)}};
    // A .rsrc section holding RT_VERSION / 1 / 0x409 with VS_VERSION_INFO.
    bool with_version = false;
    uint32_t file_version_ms = 0, file_version_ls = 0;
    uint32_t product_version_ms = 0, product_version_ls = 0;
};

// Offsets of the fields that signing leaves out, found by parsing an image.
struct PeHeaderOffsets {
    uint32_t pe_header = 0;  // "PE\0\0"
    uint32_t optional_header = 0;
    uint32_t checksum = 0;        // 4-byte CheckSum field
    uint32_t security_entry = 0;  // 8-byte security directory entry (offset, size)
    uint32_t directory_count = 0;
    bool pe32_plus = false;
};

// The bytes of the image that `spec` describes.
std::vector<uint8_t> pebuild_image(const PeBuildSpec &spec);

// Parses MZ / PE headers; false when the bytes are no PE image.
bool pebuild_offsets(const uint8_t *image, size_t length, PeHeaderOffsets *out);

// Writes bytes to a file, replacing it; false on failure.
bool pebuild_write_file(const std::string &path, const std::vector<uint8_t> &bytes);
bool pebuild_read_file(const std::string &path, std::vector<uint8_t> *bytes);

// Appends a certificate table of `size` bytes at the very end of the file,
// points the security directory entry at it and stores `checksum` in the
// CheckSum field, as a code-signing step after ours would. False when the file
// is no PE image with a security entry, or on an I/O failure.
bool pebuild_append_certificate(const std::string &path, uint32_t size, uint32_t checksum);

// Writes the security directory entry (offset, size) of the image in memory.
bool pebuild_set_security(std::vector<uint8_t> *image, uint32_t offset, uint32_t size);

#endif
