// A small builder of PE images with a version resource, for the file-version
// tests (the shared PE builder carried no version resource when these were
// written).
#pragma once

#include <cstdint>
#include <string>

namespace fv_test {

struct PeOptions {
    bool pe32_plus = true;        // PE32+ (64-bit) or PE32 optional header
    bool with_version = true;     // an RT_VERSION resource at all
    bool icon_type_first = true;  // an RT_ICON type entry before RT_VERSION
    uint32_t version_ms = 0;      // file version, most significant word pair
    uint32_t version_ls = 0;
    uint32_t signature = 0xFEEF04BDu;
    uint16_t value_length = 52;      // wValueLength of VS_VERSIONINFO
    bool truncate_resource = false;  // cut the file inside the version block
};

// The bytes of a PE image built by the options.
std::string build_pe(const PeOptions &options);

}  // namespace fv_test
