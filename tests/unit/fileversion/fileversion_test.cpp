// Tests of file-version reading by file type, packing, formatting and parsing,
// over files the tests write.
#include <cstring>
#include <string>
#include <vector>

#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include "tests/support/dstr.h"
#include "pe_fixture.h"
#include "platform/fileversion.h"
#include "platform/fileversion_int.h"
#include "tests/support/tempdir.h"

namespace {

using dvx_test::Str;

// Packs four parts through filever_pack. As the format test checks, pack(8, 2, 3, 4) is
// 0x0008000200030004: the first part sits in the top 16 bits, and each part keeps only its low 16
// bits (0x12345 becomes 0x2345).
PackedVersion pack(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    FileVersionParts p{a, b, c, d};
    return filever_pack(&p);
}

// Turns each byte into two, the byte itself followed by a zero. That is UTF-16LE only for ASCII
// input, and no byte-order mark is added, so callers prepend one themselves.
std::string utf16le(const std::string &ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

std::string fib(const std::string &tag, const std::string &body) {
    return "<" + tag + ">" + body + "</" + tag + ">";
}

// Each test gets its own APR pool, which is passed to every filever call, and a temporary
// directory that holds the files the cases write.
class FileVersionTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // apr_initialize must run before apr_pool_create. A failed ASSERT here stops the test
        // before any case runs.
        ASSERT_EQ(apr_initialize(), APR_SUCCESS);
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
        ASSERT_TRUE(dir_.ok());
    }
    void TearDown() override {
        // The pool is destroyed before apr_terminate, the reverse of the order in SetUp.
        apr_pool_destroy(pool_);
        apr_terminate();
    }
    // Writes the file and reads its version; 0 when there is none.
    bool version_of(const std::string &name, const std::string &content, PackedVersion *out) {
        // A failed write is only recorded, not fatal, so the read below still runs on whatever the
        // directory holds.
        EXPECT_TRUE(dir_.write(name, content));
        Str path(dir_.file(name));
        // The name decides how the file is searched (see MethodByFileType), so the same content
        // can give different results under different names.
        return filever_get(path.s, out, pool_);
    }

    apr_pool_t *pool_ = nullptr;
    // Built with the fixture, before SetUp runs, which only checks that it was created.
    dvx_test::TempDir dir_{"dvx-filever-"};
};

// One file case: a label for failure messages, the file name whose extension or pattern picks the
// reading method, the bytes to write, the expected return, and the expected packed version (0 when
// none is found).
struct TypeCase {
    const char *what;
    std::string name;
    std::string content;
    bool found;
    PackedVersion version;
};

TEST_F(FileVersionTest, MethodByFileType) {
    // The 12000-byte filler is longer than the 10240-byte region that filever_read_head_or_tail
    // reads (see HeadOrTailRegion). A block placed on the far side of it is therefore outside a
    // head-only or tail-only search.
    const std::string filler(12000, 'x');
    // Tokens are separated by tab, space, LF and CRLF, so the VERSION token must be found next to
    // any of these whitespace bytes.
    const std::string block = fib("FIB_SHARED_LIBRARY", "\tNAME=engine\n VERSION=3.4.5.6\r\n");
    // Holds a BOM FF FE, then 6000 bytes of widened filler, then the widened block and "tail". The
    // tag letters are interleaved with zero bytes, so the block is found only if the text is read
    // as UTF-16.
    std::string utf16_file = "\xFF\xFE" + utf16le(filler.substr(0, 3000)) +
                             utf16le(fib("FIB_UTILITY", " VERSION=2.1.0.7 ")) + utf16le("tail");
    std::string binary_tail(1000, '\0');
    binary_tail += "FileVersion=4.3.2.1";
    binary_tail += std::string(40, '\0');

    // Grouped by outcome: only the settings names BUILD.DAT and tbsettings.dat are read as
    // settings, and they take the first productversion line in any letter case, zero-filling short
    // versions. .so, .bin and plain files see their tail, while .gz sees its head. A yml marker
    // without digits still returns true, with 0. The 300-byte xml fails where the 600-byte ones
    // succeed. A definitions header needs CR, more bytes after it, and must end within 99 bytes,
    // which 95 + 8 overshoots. The MZ case holds 0x1000 at offset 60, past its 64 bytes.
    const std::vector<TypeCase> cases = {
        {"settings line, name in capitals", "BUILD.DAT",
         "name = x\n  ProductVersion = 7.1.2.3\nproductversion=9.9.9.9\n", true, pack(7, 1, 2, 3)},
        {"settings line, short version", "tbsettings.dat", "productversion=1.2\n", true,
         pack(1, 2, 0, 0)},
        {"settings line missing", "build.dat", "version=1.2.3.4\n", false, 0},
        {"other .dat files go by their first bytes", "other.dat", "productversion=1.2.3.4\n", false,
         0},
        {"shared library with a version after .so.", "libengine.so.3", "junk" + block, true,
         pack(3, 4, 5, 6)},
        {".so tail", "libx.so", filler + block, true, pack(3, 4, 5, 6)},
        {".so block before the tail is not seen", "liby.so", block + filler, false, 0},
        {".lz", "a.lz", block, true, pack(3, 4, 5, 6)},
        {".db", "a.db", block, true, pack(3, 4, 5, 6)},
        {".dxr", "dorvinax_msg.dxr", block, true, pack(3, 4, 5, 6)},
        {".dylib", "a.dylib", block, true, pack(3, 4, 5, 6)},
        {".bin", "a.bin", filler + block, true, pack(3, 4, 5, 6)},
        {".gz head", "a.gz", block + filler, true, pack(3, 4, 5, 6)},
        {".gz tail is not seen", "b.gz", filler + block, false, 0},
        {"opening tag without closing tag is skipped", "c.so",
         "<FIB_EXECUTABLE> VERSION=9.9.9.9 " + fib("FIB_UTILITY", "VERSION=1.2.3.4"), true,
         pack(1, 2, 3, 4)},
        {"unknown FIB tag is skipped", "d.so",
         "<FIB_OTHER>VERSION=9.9.9.9</FIB_OTHER>" + fib("FIB_MODULE_LIBRARY", "VERSION=5.0.0.1"),
         true, pack(5, 0, 0, 1)},
        {"block without VERSION token", "e.so", fib("FIB_EXECUTABLE", "NAME=x MYVERSION=1.2.3.4"),
         false, 0},
        {"token must begin with VERSION=", "f.so",
         fib("FIB_EXECUTABLE", "XVERSION=1.1.1.1 VERSION=2.2.2.2"), true, pack(2, 2, 2, 2)},
        {"UTF-16 text with a FIB block", "notes.txt", utf16_file, true, pack(2, 1, 0, 7)},
        {"8-bit block in a plain file", "plain", filler + block, true, pack(3, 4, 5, 6)},
        {"ELF file read as 8-bit", "engine",
         std::string("\x7f"
                     "ELF") +
             filler + block,
         true, pack(3, 4, 5, 6)},
        {"Mach-O file read as 8-bit", "engine-mac", std::string("\xCF\xFA\xED\xFE") + block, true,
         pack(3, 4, 5, 6)},
        {"file of three bytes", "tiny", "abc", false, 0},
        {"vxd marker", "driver.vxd", binary_tail, true, pack(4, 3, 2, 1)},
        {"vxd without marker", "d2.vxd", std::string(600, 'q'), false, 0},
        {"xml marker", "module.xml", std::string(600, ' ') + "<!-- VeRsIoNnUmBeR=5.6.7.8 -->\n",
         true, pack(5, 6, 7, 8)},
        {"yml marker without digits counts", "m.yml", std::string(600, ' ') + "VeRsIoNnUmBeR: x",
         true, 0},
        {"xml of 300 bytes", "small.xml", "VeRsIoNnUmBeR=\"5.6.7.8\"" + std::string(277, ' '),
         false, 0},
        {"definitions header", "main.vdf", "XVDF Version: 8.19.3.40\r\n" + std::string(200, 'z'),
         true, pack(8, 19, 3, 40)},
        {"definitions header without CR", "a.rdf", "Version: 1.2.3.4\n" + std::string(200, 'z'),
         false, 0},
        {"definitions header too short", "b.wdf", "Version: 1.2.3.4\r\n", false, 0},
        {"definitions header past the 99 bytes", "c.vdf",
         std::string(95, ' ') + "Version: 1.2.3.4\r\n", false, 0},
        {"sis bytes", "app.sis",
         std::string(40, '\0') + std::string("\x03\x07\x01\x07\x09\x00\x00\x00", 8), true,
         pack(3, 1, 0, 9)},
        {"sis too short", "b.sis", std::string(44, '\0'), false, 0},
        {"MZ pointing past the end", "bad.exe",
         std::string("MZ") + std::string(58, '\0') + std::string("\x00\x10\x00\x00", 4), false, 0},
        {"MZ without PE", "dos.exe", std::string("MZ") + std::string(200, '\0'), false, 0},
    };
    for (const TypeCase &c : cases) {
        // Preset to a non-zero value, so the cases expecting 0 show that the out value is cleared
        // even when nothing is found.
        PackedVersion v = 12345;
        EXPECT_EQ(version_of(c.name, c.content, &v), c.found) << c.what;
        EXPECT_EQ(v, c.version) << c.what;
    }
}

TEST_F(FileVersionTest, DefinitionsHeaderEndingRightAfterTheColon) {
    // "Version:" as the last 8 of the 99 searched bytes: nothing follows it.
    PackedVersion v = 1;
    // The digits start at byte 99, outside the searched bytes, so they are not read even though
    // the file holds them.
    EXPECT_FALSE(version_of("edge.vdf", std::string(91, ' ') + "Version:" + "9.9.9.9\r\n", &v));
    // v started at 1 and must be 0 after the failure.
    EXPECT_EQ(v, 0u);
}

// One PE case: the options for build_pe, the expected return and the expected packed version.
struct PeCase {
    const char *what;
    fv_test::PeOptions options;
    bool found;
    PackedVersion version;
};

TEST_F(FileVersionTest, WindowsVersionResource) {
    // Every case starts from version 8.2.3.4. The most significant word holds 8 in its high half
    // and 2 in its low half, the least significant word holds 3 and 4, and each lambda then
    // changes one option.
    auto opts = [](auto change) {
        fv_test::PeOptions o;
        o.version_ms = (8u << 16) | 2u;
        o.version_ls = (3u << 16) | 4u;
        change(o);
        return o;
    };
    const std::vector<PeCase> cases = {
        {"PE32+", opts([](auto &) {}), true, pack(8, 2, 3, 4)},
        {"PE32", opts([](auto &o) { o.pe32_plus = false; }), true, pack(8, 2, 3, 4)},
        {"version type only", opts([](auto &o) { o.icon_type_first = false; }), true,
         pack(8, 2, 3, 4)},
        {"full words", opts([](auto &o) {
             // Shows that the word halves map straight onto the parts: 0xFFFFFFFE gives 0xFFFF and
             // 0xFFFE, and 0x00010002 gives 1 and 2.
             o.version_ms = 0xFFFFFFFEu;
             o.version_ls = 0x00010002u;
         }),
         true, pack(0xFFFF, 0xFFFE, 1, 2)},
        {"no version resource", opts([](auto &o) { o.with_version = false; }), false, 0},
        {"bad signature", opts([](auto &o) { o.signature = 0x12345678u; }), false, 0},
        {"no fixed information", opts([](auto &o) { o.value_length = 0; }), false, 0},
        {"cut inside the resource", opts([](auto &o) { o.truncate_resource = true; }), false, 0},
    };
    for (const PeCase &c : cases) {
        // 99 is a non-zero preset, so the cases expecting 0 show that the value is cleared.
        PackedVersion v = 99;
        // The case's index names the file, so each case writes its own .dll instead of overwriting
        // one path.
        std::string name = std::string("module-") + std::to_string(&c - cases.data()) + ".dll";
        EXPECT_EQ(version_of(name, fv_test::build_pe(c.options), &v), c.found) << c.what;
        EXPECT_EQ(v, c.version) << c.what;
    }
    // A PE file named like a shared library goes by its name, not its bytes.
    PackedVersion v = 99;
    // The .so name sends the file to the FIB-block search, which finds no block in PE bytes, so
    // the valid version resource is not read.
    EXPECT_FALSE(version_of("pe.so", fv_test::build_pe(opts([](auto &) {})), &v));
}

TEST_F(FileVersionTest, IsPeChecksTheHeaders) {
    ASSERT_TRUE(dir_.write("good.exe", fv_test::build_pe({})));
    Str good(dir_.file("good.exe"));
    EXPECT_TRUE(filever_is_pe(good.s, pool_));
    std::string zero_offset = fv_test::build_pe({});
    // Offset 60 holds the NT header offset that build_pe sets to 0x80. Zeroing it makes the check
    // fail.
    memset(&zero_offset[60], 0, 4);
    ASSERT_TRUE(dir_.write("zero.exe", zero_offset));
    Str zero(dir_.file("zero.exe"));
    EXPECT_FALSE(filever_is_pe(zero.s, pool_));
    std::string not_pe = fv_test::build_pe({});
    // build_pe writes "PE\0\0" at 0x80. Replacing its third byte breaks that signature.
    not_pe[0x80 + 2] = 'X';
    ASSERT_TRUE(dir_.write("notpe.exe", not_pe));
    Str bad(dir_.file("notpe.exe"));
    EXPECT_FALSE(filever_is_pe(bad.s, pool_));
}

TEST_F(FileVersionTest, MissingFilesAndArguments) {
    // 7 is a non-zero preset; a missing file must still reset it to 0.
    PackedVersion v = 7;
    Str missing(dir_.file("absent.so"));
    EXPECT_FALSE(filever_get(missing.s, &v, pool_));
    EXPECT_EQ(v, 0u);
    Str missing_plain(dir_.file("absent"));
    EXPECT_FALSE(filever_get(missing_plain.s, &v, pool_));
    // The static empty string used as a path fails.
    EXPECT_FALSE(filever_get(dstr_empty_block, &v, pool_));
    // A null out pointer fails.
    EXPECT_FALSE(filever_get(missing.s, nullptr, pool_));
    v = 7;
    // A null pool fails as well, and still clears the out value.
    EXPECT_FALSE(filever_get(missing.s, &v, nullptr));
    EXPECT_EQ(v, 0u);
    // A directory is no file with a version.
    Str directory(dir_.path());
    EXPECT_FALSE(filever_get(directory.s, &v, pool_));
}

TEST_F(FileVersionTest, HeadOrTailRegion) {
    std::string content;
    // 25000 bytes cycling through a to z, so a wrong start offset yields a different substring.
    for (int i = 0; i < 25000; ++i) content.push_back(static_cast<char>('a' + i % 26));
    ASSERT_TRUE(dir_.write("region", content));
    Str path(dir_.file("region"));
    Str out;
    ASSERT_TRUE(filever_read_head_or_tail(path.s, pool_, false, false, &out.s));
    // With flags false, false the first 10240 bytes are read.
    EXPECT_EQ(out.text(), content.substr(0, 10240));
    ASSERT_TRUE(filever_read_head_or_tail(path.s, pool_, true, false, &out.s));
    // With true, false the last 10240 bytes are read, from offset 14760.
    EXPECT_EQ(out.text(), content.substr(25000 - 10240));
    ASSERT_TRUE(filever_read_head_or_tail(path.s, pool_, true, true, &out.s));
    // With true, true the last 20480 bytes are read, from offset 4520.
    EXPECT_EQ(out.text(), content.substr(25000 - 20480));
    ASSERT_TRUE(dir_.write("short", "abc"));
    Str short_path(dir_.file("short"));
    ASSERT_TRUE(filever_read_head_or_tail(short_path.s, pool_, true, true, &out.s));
    // A file shorter than the region comes back whole.
    EXPECT_EQ(out.text(), "abc");
}

TEST(FileVersionText, FormatAndParse) {
    PackedVersion v = pack(8, 2, 3, 4);
    // Each part takes 16 bits, the first part highest.
    EXPECT_EQ(v, 0x0008000200030004ull);
    Str text;
    text.s = filever_format(v);
    EXPECT_EQ(text.text(), "8.2.3.4");
    PackedVersion parsed = 0;
    EXPECT_TRUE(filever_parse(text.s, &parsed, 0));
    EXPECT_EQ(parsed, v);
    Str max;
    // A value with all bits set formats as 65535 in each part.
    max.s = filever_format(~0ull);
    EXPECT_EQ(max.text(), "65535.65535.65535.65535");

    struct Case {
        const char *text;
        int lenient;
        bool ok;
        PackedVersion value;
    };
    // With lenient 1, one to four parts are accepted and missing parts become 0, but a trailing
    // dot or a fifth part fails. With lenient 0, four parts are required, anything after the
    // fourth ("-beta", ".5") is ignored, spaces before a number are allowed, and a leading letter
    // fails.
    const Case cases[] = {
        {"8.2", 1, true, pack(8, 2, 0, 0)},
        {"8.2.1", 1, true, pack(8, 2, 1, 0)},
        {"7", 1, true, pack(7, 0, 0, 0)},
        {"8.2.", 1, false, 0},
        {"1.2.3.4.5", 1, false, 0},
        {"1.2.3.4", 1, true, pack(1, 2, 3, 4)},
        {"8.2", 0, false, 0},
        {"1.2.3", 0, false, 0},
        {"1.2.3.4-beta", 0, true, pack(1, 2, 3, 4)},
        {"1.2.3.4.5", 0, true, pack(1, 2, 3, 4)},
        {" 1. 2.3.4", 0, true, pack(1, 2, 3, 4)},
        {"", 0, false, 0},
        {"", 1, false, 0},
        {"abc", 1, false, 0},
        {"v1.2.3.4", 0, false, 0},
    };
    for (const Case &c : cases) {
        Str t(c.text);
        // 77 shows that the out value is overwritten on failure as well, with 0.
        PackedVersion out = 77;
        EXPECT_EQ(filever_parse(t.s, &out, c.lenient), c.ok) << c.text << " lenient " << c.lenient;
        EXPECT_EQ(out, c.value) << c.text;
    }
    PackedVersion out = 0;
    EXPECT_FALSE(filever_parse(nullptr, &out, 0));
    // A null out pointer fails.
    EXPECT_FALSE(filever_parse(text.s, nullptr, 0));
}

// A text and a file of the same version must pack alike, also when a part
// does not fit 16 bits: else the file would differ on every run.
TEST(FileVersionText, PartsOutOfRangeAreMaskedLikeFileVersions) {
    // Every text but the last has a part outside 16 bits. Parsing must pack exactly as
    // filever_pack packs the scanned 32-bit parts.
    const char *texts[] = {"1.70000.3.4", "-1.0.0.0", "1.2.3.65536", "4294967297.2.3.4",
                           "65535.65535.65535.65535"};
    for (const char *text : texts) {
        Str t(text);
        PackedVersion parsed = 0;
        ASSERT_TRUE(filever_parse(t.s, &parsed, 0)) << text;
        uint32_t parts[4] = {0, 0, 0, 0};
        // filever_scan_numbers returns how many parts it read, here four.
        ASSERT_EQ(filever_scan_numbers(text, parts), 4);
        EXPECT_EQ(parsed, pack(parts[0], parts[1], parts[2], parts[3])) << text;
        // No part spills into its neighbour.
        Str back;
        // Formatting the masked value and parsing it back must give the same value, which holds
        // only when every part fits its 16 bits.
        back.s = filever_format(parsed);
        PackedVersion again = 0;
        ASSERT_TRUE(filever_parse(back.s, &again, 0));
        EXPECT_EQ(again, parsed) << text;
    }
    // Expected values written out, not packed by the code under test: a part
    // that spilled would change the part on its left.
    const struct {
        const char *text;
        PackedVersion value;
    } packed[] = {
        {"2.70000.3.4", 0x0002117000030004ull},
        {"1.2.65536.4", 0x0001000200000004ull},
        {"1.2.3.65536", 0x0001000200030000ull},
        {"65535.65535.65535.65535", 0xFFFFFFFFFFFFFFFFull},
    };
    // 70000 is 0x11170, so it masks to 0x1170, and 65536 masks to 0. In each row the part to the
    // left of the large number stays as written.
    for (const auto &c : packed) {
        Str t(c.text);
        PackedVersion parsed = 0;
        ASSERT_TRUE(filever_parse(t.s, &parsed, 0)) << c.text;
        EXPECT_EQ(parsed, c.value) << c.text;
    }
    // Each part is masked to its low 16 bits: 0x12345 gives 0x2345, 0x23456 gives 0x3456, and so
    // on.
    EXPECT_EQ(pack(0x12345u, 0x23456u, 0x34567u, 0x45678u), 0x2345345645675678ull);
    Str a("1.70000.3.4");
    Str b("1.4464.3.4");  // 70000 & 0xFFFF
    PackedVersion va = 0, vb = 0;
    ASSERT_TRUE(filever_parse(a.s, &va, 0));
    ASSERT_TRUE(filever_parse(b.s, &vb, 0));
    EXPECT_EQ(va, vb);
    // The first part stays 1: the overflow of the second part did not carry into it.
    EXPECT_EQ(va >> 48, 1u);
    Str neg("-1.0.0.0");
    PackedVersion vn = 0;
    ASSERT_TRUE(filever_parse(neg.s, &vn, 0));
    // -1 read as 32 bits is 0xFFFFFFFF, which masks to 0xFFFF in the top part; the other parts
    // stay 0.
    EXPECT_EQ(vn, 0xFFFF000000000000ull);
}

// Numbers read with 32-bit long semantics stay inside their four parts.
TEST(FileVersionText, ScanningStaysInsideThe32BitParts) {
    // Sentinels on both sides of the four parts reveal any write outside them.
    struct Guarded {
        uint32_t before;
        uint32_t parts[4];
        uint32_t after;
    };
    struct Case {
        const char *text;
        int count;
        uint32_t parts[4];
    };
    // Numbers wrap modulo 2^32: 10^20 - 1 gives 1661992959, and 4294967297 gives 1. -2 wraps to
    // 0xFFFFFFFE, and a plus sign or a space is accepted. Scanning stops at the first missing
    // number, so "1.2" fills two parts, "1..2" one and "x" none, and the rest stay untouched.
    const Case cases[] = {
        {"1.2.3.4", 4, {1, 2, 3, 4}},
        {"99999999999999999999.1.2.3", 4, {1661992959u, 1, 2, 3}},
        {"4294967297.4294967296.2.3", 4, {1, 0, 2, 3}},
        {"-2.+3. 4.5", 4, {0xFFFFFFFEu, 3, 4, 5}},
        {"1.2", 2, {1, 2, 0xAAAAAAAAu, 0xAAAAAAAAu}},
        {"1..2", 1, {1, 0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu}},
        {"x", 0, {0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu}},
    };
    for (const Case &c : cases) {
        Guarded g;
        g.before = 0x5A5A5A5Au;
        g.after = 0xA5A5A5A5u;
        // 0xAAAAAAAA marks the parts the scan did not write.
        for (uint32_t &p : g.parts) p = 0xAAAAAAAAu;
        EXPECT_EQ(filever_scan_numbers(c.text, g.parts), c.count) << c.text;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(g.parts[i], c.parts[i]) << c.text << " part " << i;
        EXPECT_EQ(g.before, 0x5A5A5A5Au);
        EXPECT_EQ(g.after, 0xA5A5A5A5u);
    }
}

TEST_F(FileVersionTest, HugeNumbersInAFileKeepTheOtherParts) {
    PackedVersion v = 0;
    ASSERT_TRUE(version_of("big.so", fib("FIB_EXECUTABLE", "VERSION=99999999999.1.2.3"), &v));
    // 99999999999 wraps to 1215752191 in 32 bits, and pack keeps its low 16 bits; the parts 1, 2
    // and 3 after it are unchanged.
    EXPECT_EQ(v, pack(static_cast<uint32_t>(99999999999ull), 1, 2, 3));
    ASSERT_TRUE(version_of("build.dat", "productversion=1.2.99999999999.4\n", &v));
    // The settings-line reader wraps and masks in the same way, here in the third part.
    EXPECT_EQ(v, pack(1, 2, static_cast<uint32_t>(99999999999ull), 4));
}

}  // namespace
