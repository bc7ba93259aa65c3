// Signer: appends the signature block (binary or text form, or the text form
// inside an XML comment) or a legacy trailer. Tests sign fixtures with the
// project's test keys, its default, and use the switches that write
// malformed fields on purpose; a packager signs a release with the signing
// authority's keys (--keys), never with the test keys.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/tools/pebuild/pebuild.h"

namespace {

// Written after every block; only its 16 characters are copied, never the NUL.
const char kMarker[] = "62F3AB0132FDXCSE";
// Opens every block; 16 characters copied without the NUL.
const char kMagic[] = "DXCS4F3A4200C37O";

const char kUsage[] =
    "usage: dvx_signer sign [options] INPUT OUTPUT\n"
    "       dvx_signer legacy [options] INPUT OUTPUT\n"
    "       dvx_signer --help\n"
    "Writes OUTPUT: INPUT with a signature appended. \"sign\" appends a signature\n"
    "block made with the primary key (the form that programs, catalogues, scripts\n"
    "and information files carry); \"legacy\" appends the older trailer, made with\n"
    "the secondary key. The dorvinax program accepts the file when its build\n"
    "trusts the public halves of these keys (DVX_TRUSTED_KEYS). Exit status 0 when\n"
    "OUTPUT was written, 2 on a bad option or a key or file that cannot be read.\n"
    "common options:\n"
    "  --keys DIR            the directory of the private keys primary.pem and\n"
    "                        secondary.pem (RSA-2048 PEM) and legacy_mask.hex;\n"
    "                        default: the project's test keys, which anyone can\n"
    "                        use: never sign a release with them\n"
    "  --form binary|text    block or trailer form (default binary); text is\n"
    "                        hexadecimal digits, for text files\n"
    "  --xml-comment         (sign) the text form inside an XML comment appended\n"
    "                        to INPUT, the comment's \"<!--\" and \"-->\" signed with\n"
    "                        INPUT: for an information file and each MODULE part\n"
    "                        of it (signature-info-check)\n"
    "switches that write a bad signature on purpose (tests):\n"
    "  --corrupt-signature   flip one bit of every signature\n"
    "  --signature-ones      write signatures of all one bits (not below the modulus)\n"
    "  --bad-framing         break the payload's inner length and MD5\n"
    "sign options:\n"
    "  --entry KIND:TYPE     a signer entry (repeatable; default 3:P); TYPE P or D\n"
    "                        picks the key, any other letter signs with the primary\n"
    "  --gap N               N padding bytes before the block, left unsigned\n"
    "  --append-cert SIZE    after signing, append a PE certificate table\n"
    "  --cert-inside OFF:SIZE  point the PE security entry into the content\n"
    "                        and leave that region unsigned (an attack)\n"
    "  --trailing N          append N bytes after the end marker\n"
    "  --signed-tail N       end the excluded area N bytes before the marker's end\n"
    "                        and sign those last bytes of trailer and marker too\n"
    "  --tag TEXT            payload tag (default DXSIGN)\n"
    "  --covered-delta N     sign a covered length off by N\n"
    "  --wrong-digest WHICH  sign one digest of the record wrong, the others right:\n"
    "                        md5, sha256 or head-md5 (the MD5 of the first 4096 bytes)\n"
    "  --high-word N         covered length's high word\n"
    "  --set FIELD=VALUE     overwrite a written field: gap, excluded, length,\n"
    "                        trailer-word, count, kind, sig-offset, sig-length\n"
    "                        (as stored: characters in the text form), type,\n"
    "                        variant, magic (first entry for entry fields)\n"
    "legacy options (tests):\n"
    "  --length-delta N      sign a file length off by N\n";

// Parsed command line. entries holds (kind, type letter) pairs; set keeps one value per field, the
// last given, and is applied in field-name order.
struct Options {
    std::string command, input, output, keys = DVX_KEYS_DIR;
    bool text = false, xml_comment = false, corrupt = false, ones = false, bad_framing = false;
    std::vector<std::pair<int, char>> entries;
    uint32_t gap = 0, append_cert = 0, trailing = 0, signed_tail = 0;
    bool cert_inside = false;
    uint32_t cert_offset = 0, cert_size = 0;
    std::string tag = "DXSIGN";
    long long covered_delta = 0, length_delta = 0;
    uint32_t high_word = 0;
    std::string wrong_digest;
    std::map<std::string, std::string> set;
};

// Exit status 2 is the one the usage text gives for bad options and unreadable keys or files.
[[noreturn]] void fail(const std::string &why) {
    std::fprintf(stderr, "dvx_signer: %s\n", why.c_str());
    std::exit(2);
}

// Base 0, so "0x20" is hex and "010" octal; an empty string, trailing characters or an
// out-of-range value exit. Negative values pass, and callers that cast to uint32_t turn "-1" into
// 0xFFFFFFFF.
long long number(const std::string &text) {
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0') fail("not a number: " + text);
    return v;
}

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Fixed-width uppercase hex, most significant digit first: put_hex(b, at, 0x1F, 2) writes "1F";
// bits beyond the width are dropped.
void put_hex(std::vector<uint8_t> &b, size_t at, uint32_t v, int digits) {
    static const char hex[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i, v >>= 4) b[at + i] = static_cast<uint8_t>(hex[v & 15]);
}

std::vector<uint8_t> digest(const EVP_MD *md, const uint8_t *data, size_t n) {
    std::vector<uint8_t> out(EVP_MD_get_size(md));
    unsigned len = 0;
    if (!EVP_Digest(data, n, out.data(), &len, md, nullptr)) fail("digest failed");
    return out;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A missing or unreadable key file exits with status 2.
PkeyPtr load_key(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) fail("cannot open key " + path);
    EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (k == nullptr) fail("cannot read key " + path);
    return PkeyPtr(k, EVP_PKEY_free);
}

// Frames the payload (length at 240, MD5 at the next multiple of 16) and
// applies the key's private operation without padding.
std::vector<uint8_t> seal(std::vector<uint8_t> payload, uint32_t length, EVP_PKEY *key,
                          const Options &o) {
    // 256 bytes, the size of an RSA-2048 modulus. For the 174-byte record the MD5 of bytes 0 to
    // 173 goes to 176..191; for the 48-byte legacy record to 48..63. The length word at 240 lies
    // outside the hashed bytes.
    payload.resize(256, 0);
    put32(payload, 240, length);
    std::vector<uint8_t> md = digest(EVP_md5(), payload.data(), length);
    std::memcpy(&payload[(length + 15) / 16 * 16], md.data(), 16);
    // Flipped after hashing, so the inner MD5 no longer matches the payload.
    if (o.bad_framing) payload[0] ^= 0x01;
    std::vector<uint8_t> sig(256);
    // Returns before touching the key: 256 bytes of one bits are above any 2048-bit modulus.
    if (o.ones) return std::vector<uint8_t>(256, 0xFF);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    size_t n = sig.size();
    // A raw private operation: without padding the 256-byte payload is used as is, and the result
    // must be exactly 256 bytes, which ties the keys to 2048 bits.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0 ||
        EVP_PKEY_sign(ctx.get(), sig.data(), &n, payload.data(), payload.size()) <= 0 || n != 256)
        fail("RSA private operation failed");
    // Flipped after the operation, so the signature keeps its size but no longer opens to the
    // payload.
    if (o.corrupt) sig[100] ^= 0x04;
    return sig;
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::vector<uint8_t> b;
    if (!pebuild_read_file(path, &b)) fail("cannot read " + path);
    return b;
}

// Byte ranges of the content that the verifier leaves out of a PE file.
std::vector<std::pair<uint64_t, uint64_t>> pe_ranges(std::vector<uint8_t> &content,
                                                     const Options &o) {
    std::vector<std::pair<uint64_t, uint64_t>> r;  // [first, end)
    PeHeaderOffsets h;
    // Non-PE content, or a PE with 4 directories or fewer, gives no ranges: the whole content is
    // covered.
    if (!pebuild_offsets(content.data(), content.size(), &h) || h.directory_count <= 4) {
        if (o.cert_inside) fail("--cert-inside needs a PE file with a security entry");
        return r;
    }
    // --cert-inside rewrites the security entry in the content itself, so the output carries it
    // and the region range below follows from it.
    if (o.cert_inside && !pebuild_set_security(&content, o.cert_offset, o.cert_size))
        fail("cannot set the security entry");
    // The CheckSum field, the security entry and, when its offset is nonzero, the region it points
    // to. For the default PE32+ image: [0xD8, 0xDC) and [0x128, 0x130).
    r.push_back({h.checksum, h.checksum + 4});
    r.push_back({h.security_entry, h.security_entry + 8});
    const uint8_t *s = &content[h.security_entry];
    uint32_t at = s[0] | (s[1] << 8) | (s[2] << 16) | (static_cast<uint32_t>(s[3]) << 24);
    uint32_t size = s[4] | (s[5] << 8) | (s[6] << 16) | (static_cast<uint32_t>(s[7]) << 24);
    if (at != 0) r.push_back({at, static_cast<uint64_t>(at) + size});
    std::sort(r.begin(), r.end());
    return r;
}

// Copies the bytes between ranges; pos is the furthest end seen, so overlapping or nested ranges
// are dropped once. With the two default ranges, a 1536-byte image yields 1524 covered bytes.
std::vector<uint8_t> covered_bytes(const std::vector<uint8_t> &content,
                                   const std::vector<std::pair<uint64_t, uint64_t>> &ranges) {
    std::vector<uint8_t> out;
    uint64_t pos = 0;
    for (const auto &r : ranges) {
        if (r.first > pos) out.insert(out.end(), content.begin() + pos, content.begin() + r.first);
        if (r.second > pos) pos = r.second;
    }
    if (pos < content.size()) out.insert(out.end(), content.begin() + pos, content.end());
    return out;
}

void apply_field(std::vector<uint8_t> &block, bool text, size_t length, const std::string &field,
                 const std::string &value) {
    // Start of the first entry, which is the header size of the form.
    const size_t entry = text ? 62 : 39;
    // offset in the block (negative: from the block's end), width, kind
    struct Field {
        long long at;
        int size;  // bytes in binary; characters come from the text table
        long long text_at;
        int digits;
    };
    // Binary offset and width, then text offset and digit count; negative offsets count from the
    // block end and match the trailer: -11 and -6 in binary, -21 and -11 in text.
    const std::map<std::string, Field> fields = {
        {"gap", {17, 4, 18, 8}},
        {"excluded", {22, 4, 28, 8}},
        {"count", {26, 1, 36, 2}},
        {"kind", {static_cast<long long>(entry), 1, static_cast<long long>(entry), 2}},
        {"sig-offset",
         {static_cast<long long>(entry) + 2, 4, static_cast<long long>(entry) + 4, 8}},
        {"sig-length",
         {static_cast<long long>(entry) + 7, 4, static_cast<long long>(entry) + 14, 8}},
        {"length", {-11, 4, -21, 8}},
        {"trailer-word", {-6, 4, -11, 8}},
    };
    if (field == "type") {
        // The type letter of the first entry, at the offset sign() writes it.
        block[entry + (text ? 22 : 11)] = static_cast<uint8_t>(value.at(0));
        return;
    }
    if (field == "variant") {
        // The form letter, 'B' or 'T', in the block's last byte.
        block[length - 1] = static_cast<uint8_t>(value.at(0));
        return;
    }
    if (field == "magic") {
        // Both forms get 16 'X' bytes over the magic.
        std::memset(block.data(), 'X', 16);
        return;
    }
    auto it = fields.find(field);
    if (it == fields.end()) fail("unknown field " + field);
    // Cut to 32 bits; one-byte binary fields keep the low byte, text fields the low digits.
    const uint32_t v = static_cast<uint32_t>(number(value));
    long long at = text ? it->second.text_at : it->second.at;
    if (at < 0) at += static_cast<long long>(length);
    if (text) {
        put_hex(block, static_cast<size_t>(at), v, it->second.digits);
    } else if (it->second.size == 1) {
        block[static_cast<size_t>(at)] = static_cast<uint8_t>(v);
    } else {
        put32(block, static_cast<size_t>(at), v);
    }
}

int sign(const Options &o) {
    std::vector<uint8_t> content = read_file(o.input);
    // pe_ranges may rewrite the security entry, so it runs before anything is appended to the
    // content.
    auto ranges = pe_ranges(content, o);
    // In an XML comment the block stands between "<!--" and "-->": the
    // verifier leaves out only the block and its marker, so what it covers
    // is the input followed by the empty comment "<!---->".
    static const char kOpen[] = "<!--", kClose[] = "-->";
    if (o.xml_comment) {
        if (!o.text) fail("--xml-comment writes the text form only");
        if (o.gap != 0 || o.trailing != 0 || o.append_cert != 0 || o.cert_inside)
            fail("--xml-comment takes no --gap, --trailing, --append-cert or --cert-inside");
        // The opening "<!--" becomes part of the content, so it is both written and covered.
        content.insert(content.end(), kOpen, kOpen + 4);
    }

    PkeyPtr primary = load_key(o.keys + "/primary.pem");
    PkeyPtr secondary = load_key(o.keys + "/secondary.pem");
    std::vector<std::pair<int, char>> entries = o.entries;
    // Without --entry, one entry of kind 3 with the primary key.
    if (entries.empty()) entries.push_back({3, 'P'});
    const size_t count = entries.size();

    const bool t = o.text;
    // Binary: header 39, entry 20, trailer 11, signature 256; text writes each signature as 512
    // hex digits. One binary entry gives 39 + 20 + 256 + 11 = 326 bytes, one text entry 62 + 39 +
    // 512 + 21 = 634.
    const size_t header = t ? 62 : 39, entry_size = t ? 39 : 20, trailer = t ? 21 : 11;
    const size_t sig_size = t ? 512 : 256;
    const size_t length = header + count * (entry_size + sig_size) + trailer;
    // Text positions never written stay '0', binary ones zero.
    std::vector<uint8_t> block(length, t ? '0' : 0);
    std::memcpy(block.data(), kMagic, 16);
    if (t) {
        // Gap, excluded length and entry count. Excluded counts gap, block and 16-byte marker,
        // less --signed-tail: one binary entry without gap gives 326 + 16 = 342.
        put_hex(block, 18, o.gap, 8);
        put_hex(block, 28, static_cast<uint32_t>(o.gap + length + 16 - o.signed_tail), 8);
        put_hex(block, 36, static_cast<uint32_t>(count), 2);
    } else {
        put32(block, 17, o.gap);
        put32(block, 22, static_cast<uint32_t>(o.gap + length + 16 - o.signed_tail));
        block[26] = static_cast<uint8_t>(count);
    }
    // Trailer: block length, a zero word, the form letter last. They must be final here because
    // the signed tail below copies them.
    if (t) {
        put_hex(block, length - 21, static_cast<uint32_t>(length), 8);
        put_hex(block, length - 11, 0, 8);
    } else {
        put32(block, length - 11, static_cast<uint32_t>(length));
        put32(block, length - 6, 0);
    }
    block[length - 1] = t ? 'T' : 'B';
    // Bytes behind the excluded area are signed: they are known before the
    // signatures are, as they lie behind them.
    const size_t sigs_end = header + count * (entry_size + sig_size);
    // The trailer starts where the signatures end; the tail is trailer plus marker, 27 bytes in
    // binary and 37 in text, and --signed-tail may take at most all of it.
    if (o.signed_tail > length - sigs_end + 16) fail("--signed-tail reaches a signature");
    std::vector<uint8_t> tail(block.begin() + sigs_end, block.end());
    tail.insert(tail.end(), kMarker, kMarker + 16);
    // Content outside the ranges, then the signed part of the tail, then "-->" for a comment.
    std::vector<uint8_t> covered = covered_bytes(content, ranges);
    covered.insert(covered.end(), tail.end() - o.signed_tail, tail.end());
    if (o.xml_comment) covered.insert(covered.end(), kClose, kClose + 3);

    // The signed digest record.
    std::vector<uint8_t> record(174, 0);
    std::memcpy(record.data(), o.tag.data(), o.tag.size() < 6 ? o.tag.size() : 6);
    put32(record, 6,
          static_cast<uint32_t>(static_cast<long long>(covered.size()) + o.covered_delta));
    put32(record, 10, o.high_word);
    const size_t head = covered.size() < 4096 ? covered.size() : 4096;
    auto md = digest(EVP_md5(), covered.data(), head);
    std::memcpy(&record[14], md.data(), 16);
    md = digest(EVP_md5(), covered.data(), covered.size());
    std::memcpy(&record[30], md.data(), 16);
    md = digest(EVP_sha256(), covered.data(), covered.size());
    std::memcpy(&record[46], md.data(), 32);
    if (!o.wrong_digest.empty()) {
        const std::map<std::string, size_t> at = {{"head-md5", 14}, {"md5", 30}, {"sha256", 46}};
        auto it = at.find(o.wrong_digest);
        if (it == at.end()) fail("unknown digest " + o.wrong_digest);
        // One bit in byte 5 of the chosen digest, flipped before sealing, so the signature over
        // the wrong record is itself valid.
        record[it->second + 5] ^= 0x10;
    }

    // Entries follow the header and all signatures follow all entries: two binary entries sit at
    // 39 and 59, their signatures at 79 and 335. Each entry seals the same record, with the
    // secondary key for 'D' and the primary otherwise.
    for (size_t i = 0; i < count; ++i) {
        const size_t e = header + i * entry_size;
        const size_t sig_at = header + count * entry_size + i * sig_size;
        EVP_PKEY *key = entries[i].second == 'D' ? secondary.get() : primary.get();
        std::vector<uint8_t> sig = seal(record, 174, key, o);
        if (t) {
            put_hex(block, e, static_cast<uint32_t>(entries[i].first), 2);
            put_hex(block, e + 4, static_cast<uint32_t>(sig_at), 8);
            // The signature length as stored: 512 characters in text, 256 bytes in binary.
            put_hex(block, e + 14, 512, 8);
            block[e + 22] = static_cast<uint8_t>(entries[i].second);
            for (size_t k = 0; k < 256; ++k) put_hex(block, sig_at + 2 * k, sig[k], 2);
        } else {
            block[e] = static_cast<uint8_t>(entries[i].first);
            put32(block, e + 2, static_cast<uint32_t>(sig_at));
            put32(block, e + 7, 256);
            block[e + 11] = static_cast<uint8_t>(entries[i].second);
            std::memcpy(&block[sig_at], sig.data(), 256);
        }
    }
    // Applied after signing, so a changed field inside the signed tail no longer matches what was
    // signed.
    for (const auto &[field, value] : o.set) apply_field(block, t, length, field, value);

    // Content (with "<!--" for a comment), gap zeros, block, marker, trailing 0x77 bytes, then
    // "-->"; the trailing bytes lie outside the excluded count.
    std::vector<uint8_t> out = content;
    out.insert(out.end(), o.gap, 0);
    out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), kMarker, kMarker + 16);
    out.insert(out.end(), o.trailing, 0x77);
    if (o.xml_comment) out.insert(out.end(), kClose, kClose + 3);
    if (!pebuild_write_file(o.output, out)) fail("cannot write " + o.output);
    // Rewrites the written file; the table, CheckSum and security entry it changes are what the
    // ranges leave out, and it fails unless OUTPUT is a PE image with more than 4 directories.
    if (o.append_cert != 0 && !pebuild_append_certificate(o.output, o.append_cert, 0xC0FFEE))
        fail("cannot append a certificate table (no PE file?)");
    return 0;
}

int legacy(const Options &o) {
    std::vector<uint8_t> content = read_file(o.input);
    // Signature plus form letter, 257 bytes binary or 513 text, so total is the output's length.
    const size_t tail = o.text ? 513 : 257;
    const uint64_t total = content.size() + tail;

    std::vector<uint8_t> mask_hex = read_file(o.keys + "/legacy_mask.hex");
    std::string mask_text(mask_hex.begin(), mask_hex.end());
    // The first 8 characters of legacy_mask.hex, read as hexadecimal.
    uint32_t mask =
        static_cast<uint32_t>(std::strtoul(mask_text.substr(0, 8).c_str(), nullptr, 16));
    uint8_t mask_bytes[4] = {static_cast<uint8_t>(mask >> 24), static_cast<uint8_t>(mask >> 16),
                             static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask)};

    // "DXLEGACY", the masked length at 20 and the input's MD5 at 32; seal adds the record's own
    // MD5 at 48.
    std::vector<uint8_t> record(48, 0);
    std::memcpy(record.data(), "DXLEGACY", 8);
    put32(record, 20, static_cast<uint32_t>(static_cast<long long>(total) + o.length_delta));
    // The length is stored little-endian but masked from the mask's most significant byte: length
    // 0x1234 with mask 0xAABBCCDD gives 0x34^0xAA, 0x12^0xBB, 0xCC, 0xDD.
    for (int i = 0; i < 4; ++i) record[20 + i] ^= mask_bytes[i];
    // The whole input, with no PE fields left out.
    auto md = digest(EVP_md5(), content.data(), content.size());
    std::memcpy(&record[32], md.data(), 16);

    // The secondary key only, whatever --entry says.
    PkeyPtr secondary = load_key(o.keys + "/secondary.pem");
    std::vector<uint8_t> sig = seal(record, 48, secondary.get(), o);
    std::vector<uint8_t> out = content;
    if (o.text) {
        std::vector<uint8_t> hex(512);
        for (size_t k = 0; k < 256; ++k) put_hex(hex, 2 * k, sig[k], 2);
        out.insert(out.end(), hex.begin(), hex.end());
        out.push_back('T');
    } else {
        out.insert(out.end(), sig.begin(), sig.end());
        out.push_back('B');
    }
    if (!pebuild_write_file(o.output, out)) fail("cannot write " + o.output);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the next argument; a missing one exits.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("missing value after " + a);
            return argv[++i];
        };
        // Prints and exits with 0 at once, whatever else is given.
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--keys") {
            o.keys = value();
        } else if (a == "--form") {
            std::string f = value();
            if (f != "binary" && f != "text") fail("unknown form " + f);
            o.text = f == "text";
        } else if (a == "--xml-comment") {
            o.xml_comment = true;
            // Forces the text form; a later --form binary turns it off again, and sign then exits.
            o.text = true;
        } else if (a == "--corrupt-signature") {
            o.corrupt = true;
        } else if (a == "--signature-ones") {
            o.ones = true;
        } else if (a == "--bad-framing") {
            o.bad_framing = true;
        } else if (a == "--entry") {
            std::string v = value();
            size_t colon = v.find(':');
            // Exactly one type character after the colon; the kind goes through number().
            if (colon == std::string::npos || colon + 2 != v.size()) fail("bad entry " + v);
            o.entries.push_back({static_cast<int>(number(v.substr(0, colon))), v[colon + 1]});
        } else if (a == "--gap") {
            o.gap = static_cast<uint32_t>(number(value()));
        } else if (a == "--append-cert") {
            o.append_cert = static_cast<uint32_t>(number(value()));
        } else if (a == "--cert-inside") {
            std::string v = value();
            size_t colon = v.find(':');
            // Split at the first colon.
            if (colon == std::string::npos) fail("bad region " + v);
            o.cert_inside = true;
            o.cert_offset = static_cast<uint32_t>(number(v.substr(0, colon)));
            o.cert_size = static_cast<uint32_t>(number(v.substr(colon + 1)));
        } else if (a == "--signed-tail") {
            o.signed_tail = static_cast<uint32_t>(number(value()));
        } else if (a == "--trailing") {
            o.trailing = static_cast<uint32_t>(number(value()));
        } else if (a == "--tag") {
            o.tag = value();
        } else if (a == "--covered-delta") {
            o.covered_delta = number(value());
        } else if (a == "--wrong-digest") {
            o.wrong_digest = value();
        } else if (a == "--high-word") {
            o.high_word = static_cast<uint32_t>(number(value()));
        } else if (a == "--length-delta") {
            o.length_delta = number(value());
        } else if (a == "--set") {
            std::string v = value();
            size_t eq = v.find('=');
            // The value must be non-empty; the field name is checked only when applied.
            if (eq == std::string::npos || eq + 1 >= v.size()) fail("bad --set " + v);
            o.set[v.substr(0, eq)] = v.substr(eq + 1);
        } else if (!a.empty() && a[0] == '-') {
            fail("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    // Exactly a command and two paths; anything else prints usage to stderr with status 2.
    if (positional.size() != 3 || (positional[0] != "sign" && positional[0] != "legacy")) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    o.command = positional[0];
    o.input = positional[1];
    o.output = positional[2];
    return o.command == "sign" ? sign(o) : legacy(o);
}
