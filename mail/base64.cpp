// The mail's base64 converter: argument handling and one-pass encoding.
#include "mail/base64.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// The standard base64 alphabet: each 6-bit group, 0 to 63, indexes one character.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
// Sizes the option and name tables on the stack; arguments past 64 of a kind are dropped.
constexpr int kMaxArgs = 64;

}  // namespace

size_t mime64_encode(const void *data, size_t n, char *out) {
    if (out == nullptr) return 0;
    if (data == nullptr) n = 0;
    const auto *in = static_cast<const unsigned char *>(data);
    size_t o = 0;
    size_t i = 0;
    // Testing i + 3 <= n, not i < n - 3, avoids an unsigned wrap when n is below 3. Each full
    // group packs three bytes into 24 bits and leaves as four characters.
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    // Leftover bytes are padded with zero bits. Example: "Ma" gives 0x4D6100, groups 19, 22 and 4,
    // so "TWE=".
    if (n - i == 1) {
        uint32_t v = uint32_t(in[i]) << 16;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kPad;
        out[o++] = kPad;
    } else if (n - i == 2) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kPad;
    }
    out[o] = '\0';
    return o;
}

int mime64_string_main(int argc, char **argv) {
    if (argv == nullptr || argc < 0) return EINVAL;
    // Tables on the stack keep the converter reentrant.
    const char *options[kMaxArgs];
    char *names[kMaxArgs];
    int option_count = 0;
    int name_count = 0;
    for (int i = 0; i < argc; ++i) {
        char *arg = argv[i];
        if (arg == nullptr) continue;
        if (arg[0] == '-') {
            // The '-' is stripped, so the character after it decides the option; a lone "-" leaves
            // an empty option that selects nothing.
            if (option_count < kMaxArgs) options[option_count++] = arg + 1;
        } else if (name_count < kMaxArgs) {
            names[name_count++] = arg;
        }
    }
    bool encoding = false;
    for (int i = 0; i < option_count; ++i)
        if (options[i][0] == 'e' || options[i][0] == 'E') encoding = true;

    if (name_count < 2) return EINVAL;
    char *output = names[1];
    // The output is emptied before the encode check, so a call without the encode option still
    // leaves an empty string.
    output[0] = '\0';
    if (!encoding) return EINVAL;
    const char *input = names[0];
    mime64_encode(input, std::strlen(input), output);
    return 0;
}
