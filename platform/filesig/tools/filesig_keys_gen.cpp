// Build tool: writes the compiled-in table of trusted signing keys.
//
//   dvx_filesig_keys_gen OUTPUT [KEYDIR]   (--help tells more)
//
// KEYDIR holds primary.pub.pem and secondary.pub.pem (RSA-2048 public keys
// with exponent 65537, SubjectPublicKeyInfo PEM) and legacy_mask.hex (eight
// hexadecimal digits). Without KEYDIR the table holds no key, and every
// signature check of the program fails.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

constexpr int kModulusBytes = 256;

struct Failure {
    std::string text;
};

[[noreturn]] void fail(const std::string &path, const std::string &why) {
    throw Failure{path + ": " + why};
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, "cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The modulus of an RSA-2048 public key with exponent 65537, big-endian.
std::string modulus_of(const std::string &path) {
    std::string pem = read_text(path);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) fail(path, "out of memory");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) fail(path, "is not a PEM public key (SubjectPublicKeyInfo)");
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) fail(path, "is not an RSA key");
    if (EVP_PKEY_get_bits(key.get()) != 8 * kModulusBytes) fail(path, "is not a 2048-bit key");
    BIGNUM *n = nullptr, *e = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        BN_free(n);
        BN_free(e);
        fail(path, "has no readable modulus or exponent");
    }
    std::unique_ptr<BIGNUM, decltype(&BN_free)> hold_n(n, BN_free), hold_e(e, BN_free);
    if (!BN_is_word(e, 65537)) fail(path, "does not have the public exponent 65537");
    std::string out(kModulusBytes, '\0');
    if (BN_bn2binpad(n, reinterpret_cast<unsigned char *>(out.data()), kModulusBytes) !=
        kModulusBytes)
        fail(path, "has a modulus that does not fit 256 bytes");
    return out;
}

// Eight hexadecimal digits, blanks and line ends around them allowed.
std::string mask_of(const std::string &path) {
    std::string text = read_text(path);
    std::string digits;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            fail(path, "holds a character that is not a hexadecimal digit");
        digits.push_back(c);
    }
    if (digits.size() != 8) fail(path, "must hold exactly eight hexadecimal digits");
    std::string out;
    for (size_t i = 0; i < 8; i += 2)
        out.push_back(static_cast<char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string initialiser(const std::string &bytes) {
    std::string out;
    char item[8];
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 12 == 0) out += i == 0 ? "    " : "\n    ";
        std::snprintf(item, sizeof item, "0x%02x,", static_cast<unsigned char>(bytes[i]));
        out += item;
        if (i % 12 != 11 && i + 1 != bytes.size()) out += ' ';
    }
    return out;
}

std::string table_source(const std::string &dir) {
    std::string primary(kModulusBytes, '\0'), secondary(kModulusBytes, '\0'), mask(4, '\0');
    std::string origin = "none: it was given no key directory";
    std::string length = "0";
    if (!dir.empty()) {
        primary = modulus_of(dir + "/primary.pub.pem");
        secondary = modulus_of(dir + "/secondary.pub.pem");
        mask = mask_of(dir + "/legacy_mask.hex");
        if (primary == secondary)
            fail(dir, "primary.pub.pem and secondary.pub.pem hold the same key");
        origin = "from " + dir;
        length = "256";
    }
    return "// Signing keys and legacy length mask trusted by this build: " + origin +
           ".\n"
           "// Written by dvx_filesig_keys_gen at build time; do not edit.\n"
           "#include \"platform/filesig/filesig_keys.h\"\n\n"
           "const uint32_t filesig_key_length = " +
           length +
           ";\n\n"
           "const uint8_t filesig_primary_modulus[256] = {\n" +
           initialiser(primary) +
           "\n};\n\n"
           "const uint8_t filesig_secondary_modulus[256] = {\n" +
           initialiser(secondary) +
           "\n};\n\n"
           "const uint8_t filesig_legacy_length_mask[4] = {\n" +
           initialiser(mask) + "\n};\n";
}

const char kUsage[] =
    "usage: dvx_filesig_keys_gen OUTPUT [KEYDIR]\n"
    "       dvx_filesig_keys_gen --help\n"
    "Writes OUTPUT, the C++ source of the table of signing keys that a build of\n"
    "the dorvinax program trusts; the build runs it on the directory named by\n"
    "DVX_TRUSTED_KEYS. KEYDIR holds primary.pub.pem and secondary.pub.pem (two\n"
    "different RSA-2048 public keys with exponent 65537, SubjectPublicKeyInfo\n"
    "PEM, as \"openssl pkey -pubout\" writes them) and legacy_mask.hex (the\n"
    "length mask of the legacy trailer: eight hexadecimal digits). Without\n"
    "KEYDIR the table holds no key, and every signature check of the program\n"
    "fails. Exit status 0 when OUTPUT was written, 1 when a key file is missing\n"
    "or wrong (the message names it and why) or OUTPUT cannot be written, 2 on\n"
    "bad arguments.\n";

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if ((argc != 2 && argc != 3) || argv[1][0] == '-') {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string output = argv[1];
    try {
        std::string source = table_source(argc == 3 ? argv[2] : "");
        std::ofstream out(output, std::ios::binary | std::ios::trunc);
        out << source;
        out.close();
        if (!out) fail(output, "cannot be written");
    } catch (const Failure &f) {
        std::fprintf(stderr, "dvx_filesig_keys_gen: %s\n", f.text.c_str());
        return 1;
    }
    return 0;
}
