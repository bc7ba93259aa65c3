// Tests of the embedded checksum line: the line recogniser, the piece reader,
// the value decoder, the stream check and its reporting.
#include <apr_file_io.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/status.h"
#include "platform/checksum.h"
#include "platform/checksum_int.h"
#include "tests/unit/checksum/checksum_fixture.h"

namespace checksum_test {
namespace {

// Drops each CR that directly precedes an LF and keeps lone CRs, so "a\r\nb\r" becomes "a\nb\r".
// It gives the digest that index mode (0) computes for CR LF text, whose CR LF pairs are hashed as
// single LFs.
std::string lf_only(std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

// Puts a CR before every LF without checking for one already there, so "A\nB" becomes "A\r\nB",
// and "A\r\nB" would become "A\r\r\nB".
std::string crlf(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

// Builds the short form "<" + value + ">" with an LF. The stream cases show it is accepted only in
// mode 0, and only with exactly 32 bytes between the signs.
std::string short_line(const std::string &hex) {
    return "<" + hex + ">\n";
}
// Builds a CHECKSUM element of type IDX, the element form that mode 0 accepts. The value is
// inserted as given, with no escaping.
std::string idx_line(const std::string &algorithm, const std::string &value) {
    return "<CHECKSUM type=\"IDX\" algorithm=\"" + algorithm + "\" value=\"" + value + "\"/>\n";
}
// Builds a CHECKSUM element of type INFO, the element form that mode 1 accepts.
std::string info_line(const std::string &algorithm, const std::string &value) {
    return "<CHECKSUM type=\"INFO\" algorithm=\"" + algorithm + "\" value=\"" + value + "\"/>\n";
}
// Builds the MD5 element that mode 1 accepts as a checksum line. In mode 0 the stream cases treat
// it as ordinary content.
std::string md5_line(const std::string &value) {
    return "<MD5 value=\"" + value + "\"/>\n";
}

// Index text of three key=value lines, each ending in LF. It is the content checked in mode 0.
const std::string kIndex =
    "SERVERS=http://127.0.0.1:8080/a;http://127.0.0.1:8081/b\n"
    "PRODUCTINFO=product.info.gz\n"
    "UPDATEROOT=/update\n";
// Information-file text for mode 1. Its FILE record's own CHECKSUM of type FILE is indented, so it
// is content and is hashed like any other line.
const std::string kInfo =
    "<ROOT>\n"
    "  <MODULE>\n"
    "    <NAME value=\"ENGINE\"/>\n"
    "    <FILE>\n"
    "      <NAME value=\"a.dll\"/>\n"
    "      <CHECKSUM type=\"FILE\" algorithm=\"MD5\" value=\"00112233445566778899aabbccddeeff\"/>\n"
    "    </FILE>\n"
    "  </MODULE>\n"
    "</ROOT>\n";

// Adds a helper that runs the stream check on content written to a file of the fixture's
// directory.
class EmbeddedTest : public ChecksumTest {
   protected:
    // Opens the file in binary mode so the check sees CR bytes as written, and returns the check's
    // status. It returns -1 only when the open fails, and that failure is already reported by
    // ADD_FAILURE.
    int verify(const std::string &content, uint32_t mode) {
        std::string path = write("checked", content);
        apr_file_t *f = nullptr;
        if (apr_file_open(&f, path.c_str(), APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT,
                          pool_) != APR_SUCCESS) {
            ADD_FAILURE() << "cannot open " << path;
            return -1;
        }
        int status = checksum_verify_stream(f, pool_, mode);
        apr_file_close(f);
        return status;
    }
};

// One stream case. mode is 0 for an index and 1 for an information file. status is the expected
// result, for example 0 for a match, 518 when no usable line is found, 519 for a digest or record
// mismatch, 517 for a bad hex pair, 556 for an element that fails to parse and 557 for a value
// longer than 256 characters.
struct StreamCase {
    std::string name;
    uint32_t mode;
    std::string content;
    int status;
};

// Builds the table of stream cases. The content before the first accepted checksum line is hashed,
// and that line and everything after it are not hashed. Pieces are at most 1,023 bytes, so several
// cases place text at bytes 1,022 and 1,023 of a line to test piece edges.
std::vector<StreamCase> stream_cases() {
    // Mode 0 hashes CR LF as LF, so index_crlf with the digest of kIndex passes. Mode 1 hashes the
    // raw bytes, so info_crlf needs md5_hex(info_crlf), and the LF digest gives 519.
    const std::string index_crlf = crlf(kIndex);
    const std::string info_crlf = crlf(kInfo);
    // Digests of the LF index text, reused by most mode 0 cases. md5 has 32 hex digits and sha has
    // 64.
    const std::string md5 = md5_hex(kIndex);
    const std::string sha = sha256_hex(kIndex);
    // 3,006 bytes, so this line is cut into pieces of 1,023, 1,023 and 960 bytes, and only the
    // first of them begins a line.
    const std::string long_line = "DATA=" + std::string(3000, 'x') + "\n";
    // Fills exactly one piece, so whatever follows it starts a piece that does not begin a line.
    const std::string a1023(1023, 'a');
    // The 1,022 bytes plus the CR fill one piece, and the LF becomes the first byte of the next
    // piece. The folded-digest case shows the pair is still hashed as one LF.
    const std::string cr_split = std::string(1022, 'b') + "\r\n";
    // A line of an information file whose FILE record begins at a given
    // byte of the line: a record begins a piece when it stands at byte
    // 1,023, and still belongs to the line.
    auto record_at = [](size_t at) {
        // The head, the run of 'n's and name_end together take exactly `at` bytes, so the CHECKSUM
        // element starts at byte index `at` of the second line. For at = 1,023 that is the first
        // byte of that line's second piece.
        const std::string head = "<MODULE NAME=\"P\"><FILE><NAME value=\"";
        const std::string name_end = "\"/>";
        const std::string line = head + std::string(at - head.size() - name_end.size(), 'n') +
                                 name_end + "<CHECKSUM type=\"ZIP\" algorithm=\"SHA256\" value=\"" +
                                 std::string(64, '0') + "\"/></FILE></MODULE>\n";
        return "<UPDATE>\n" + line + "</UPDATE>\n";
    };
    auto marker_at = [](size_t at, const std::string &marker) {
        // `<X a="` is 6 bytes, the 'n's are at - 9 bytes and `"/>` is 3 bytes, so the marker
        // starts at byte `at` of the line. At 1,023 it opens a piece that is not a line start, so
        // it is content, and the SHA-256 line that follows decides the result.
        return "<UPDATE>\n<X a=\"" + std::string(at - 9, 'n') + "\"/>" + marker + "\n</UPDATE>\n";
    };
    // Case order matters. An accepted SHA-256 line ends reading, so later lines are never looked
    // at. An MD5 line is kept while reading goes on: a later SHA-256 line replaces it, a later
    // broken element gives 556, and a later record of another type leaves the MD5 in force. Beyond
    // the digest, extra hex digits and an odd last character are ignored, but a non-hex pair gives
    // 517. A line start followed by "<CHECKSUM " and at least one more byte is parsed as an
    // element, and a parse failure gives 556.
    return {
        // Line ends.
        {"index lf short md5", 0, kIndex + short_line(md5), 0},
        {"index crlf checked as lf", 0, index_crlf + short_line(md5), 0},
        {"index crlf with crlf checksum line", 0, index_crlf + "<" + md5 + ">\r\n", 0},
        {"index crlf digest of raw bytes", 0, index_crlf + short_line(md5_hex(index_crlf)), 519},
        {"index sha256 element", 0, kIndex + idx_line("SHA256", sha), 0},
        {"index crlf sha256 element", 0, index_crlf + idx_line("SHA256", sha), 0},
        {"index md5 element", 0, kIndex + idx_line("MD5", md5), 0},
        {"info lf md5 element", 1, kInfo + md5_line(md5_hex(kInfo)), 0},
        {"info crlf with lf digest", 1, info_crlf + md5_line(md5_hex(kInfo)), 519},
        {"info crlf with crlf digest", 1, info_crlf + md5_line(md5_hex(info_crlf)), 0},
        {"info sha256 element", 1, kInfo + info_line("SHA256", sha256_hex(kInfo)), 0},
        {"info md5 checksum element", 1, kInfo + info_line("MD5", md5_hex(kInfo)), 0},
        // A file that holds only its checksum line.
        {"only short md5", 0, short_line(md5_hex("")), 0},
        {"only idx sha256", 0, idx_line("SHA256", sha256_hex("")), 0},
        {"only info md5", 1, md5_line(md5_hex("")), 0},
        {"only line without line end", 0, "<" + md5_hex("") + ">", 0},
        // Upper-case values are accepted in embedded lines.
        {"upper short md5", 0, kIndex + short_line(upper(md5)), 0},
        {"upper idx sha256", 0, kIndex + idx_line("SHA256", upper(sha)), 0},
        {"upper info md5", 1, kInfo + md5_line(upper(md5_hex(kInfo))), 0},
        // Two lines: SHA-256 decides.
        {"md5 then sha256", 0, kIndex + short_line(md5_hex("other")) + idx_line("SHA256", sha), 0},
        {"md5 right then sha256 wrong", 0,
         kIndex + short_line(md5) + idx_line("SHA256", sha256_hex("other")), 519},
        {"sha256 then md5 never read", 0,
         kIndex + idx_line("SHA256", sha) + short_line(md5_hex("other")), 0},
        {"sha256 then broken line never read", 0,
         kIndex + idx_line("SHA256", sha) + "<CHECKSUM broken\n", 0},
        {"info md5 then sha256", 1,
         kInfo + md5_line(md5_hex("x")) + info_line("SHA256", sha256_hex(kInfo)), 0},
        {"md5 then broken element", 0, kIndex + short_line(md5) + "<CHECKSUM broken\n", 556},
        {"md5 then FILE record keeps md5", 0,
         kIndex + short_line(md5) + "<CHECKSUM type=\"FILE\" algorithm=\"SHA256\" value=\"00\"/>\n",
         0},
        // What follows the checksum lines is neither hashed nor checked.
        {"content after the line", 0,
         kIndex + short_line(md5) + "EXTRA=1\n" + short_line(md5_hex("x")) + "<CHECKSUM bad\n", 0},
        {"info content after the line", 1, kInfo + md5_line(md5_hex(kInfo)) + "<ROOT/>\n", 0},
        // Missing or unusable lines.
        {"no checksum line", 0, kIndex, 518},
        {"empty file", 0, "", 518},
        {"info without line", 1, kInfo, 518},
        {"FILE record in index", 0,
         kIndex + "<CHECKSUM type=\"FILE\" algorithm=\"MD5\" value=\"" + md5 + "\"/>\n", 519},
        {"INFO record in index", 0, kIndex + info_line("MD5", md5), 519},
        {"IDX record in info", 1, kInfo + idx_line("MD5", md5_hex(kInfo)), 519},
        {"record without algorithm", 0, kIndex + "<CHECKSUM type=\"IDX\" value=\"" + md5 + "\"/>\n",
         519},
        {"record with lower-case algorithm", 0, kIndex + idx_line("md5", md5), 519},
        {"record without value", 0, kIndex + "<CHECKSUM type=\"IDX\" algorithm=\"MD5\"/>\n", 519},
        {"short form is content in info", 1, kInfo + short_line(md5_hex(kInfo)), 518},
        {"MD5 element is content in index", 0, kIndex + md5_line(md5), 518},
        {"indented element is content", 0, kIndex + " " + idx_line("MD5", md5), 518},
        {"indented info element is content", 1, kInfo + "  " + md5_line(md5_hex(kInfo)), 518},
        {"33-byte short form is content", 0, kIndex + "<" + md5.substr(0, 31) + ">\n", 518},
        {"short form with separator is content", 0,
         kIndex + "<" + md5.substr(0, 16) + "-" + md5.substr(17) + ">\n", 518},
        {"bare CHECKSUM marker is content", 0, kIndex + "<CHECKSUM \n", 556},
        // Values of odd lengths and contents.
        {"257 characters", 0, kIndex + idx_line("SHA256", sha + std::string(193, '0')), 557},
        {"256 characters", 0, kIndex + idx_line("SHA256", sha + std::string(192, 'f')), 0},
        {"extra digits", 0, kIndex + idx_line("MD5", md5 + "abc"), 0},
        {"odd last character ignored", 0, kIndex + idx_line("MD5", md5 + "f"), 0},
        {"odd last non-hex ignored", 0, kIndex + idx_line("MD5", md5 + "z"), 0},
        {"too short", 0, kIndex + idx_line("MD5", md5.substr(0, 30)), 519},
        {"empty value", 0, kIndex + idx_line("MD5", ""), 519},
        {"non-hex after digest", 0, kIndex + idx_line("MD5", md5 + "zz"), 517},
        {"non-hex first pair", 0, kIndex + idx_line("MD5", "zz" + md5.substr(2)), 517},
        {"short form letters beyond f", 0, kIndex + short_line(std::string(32, 'g')), 517},
        {"signed pair", 0, kIndex + idx_line("MD5", "+1" + md5.substr(2)), 517},
        {"space in pair", 0, kIndex + idx_line("MD5", " 1" + md5.substr(2)), 517},
        // Lines longer than a piece.
        {"long line", 0, kIndex + long_line + short_line(md5_hex(kIndex + long_line)), 0},
        {"long line info", 1, kInfo + long_line + md5_line(md5_hex(kInfo + long_line)), 0},
        {"long line crlf", 0, crlf(kIndex + long_line) + short_line(md5_hex(kIndex + long_line)),
         0},
        // Where a line is cut into pieces changes nothing: a piece that
        // does not follow a line end is never the checksum line, and a CR
        // LF cut apart is one line end.
        {"marker inside a line at a piece start", 1, a1023 + md5_line(md5_hex(a1023)), 518},
        {"marker inside a line one byte before a piece start", 1,
         std::string(1022, 'a') + md5_line(md5_hex(a1023)), 518},
        {"record at byte 1,023 of a line", 1,
         record_at(1023) + info_line("SHA256", sha256_hex(record_at(1023))), 0},
        {"record at byte 1,022 of a line", 1,
         record_at(1022) + info_line("SHA256", sha256_hex(record_at(1022))), 0},
        {"MD5 element at byte 1,023 of a line", 1,
         marker_at(1023, md5_line("00").substr(0, 17)) +
             info_line("SHA256", sha256_hex(marker_at(1023, md5_line("00").substr(0, 17)))),
         0},
        {"short form at byte 1,023 of an index line", 0,
         "A=" + std::string(1021, 'a') + short_line(md5) +
             short_line(md5_hex("A=" + std::string(1021, 'a') + short_line(md5))),
         0},
        {"CR and LF in two pieces, folded digest", 0,
         cr_split + short_line(md5_hex(lf_only(cr_split))), 0},
        {"CR and LF in two pieces, raw digest", 0, cr_split + short_line(md5_hex(cr_split)), 519},
        {"CR at a piece end without LF", 0,
         std::string(1022, 'b') + "\rc\n" + short_line(md5_hex(std::string(1022, 'b') + "\rc\n")),
         0},
        {"CR ending the file", 0, kIndex + short_line(md5) + "\r", 0},
        {"lone CR kept", 0, "A=1\rB=2\n" + short_line(md5_hex("A=1\rB=2\n")), 0},
        {"empty crlf lines", 0, "A\r\n\r\n" + short_line(md5_hex("A\n\n")), 0},
        // Bytes after a NUL are covered by the checksum.
        {"nul in content", 0,
         std::string("KEY=abc\0def\n", 12) + short_line(md5_hex(std::string("KEY=abc\0def\n", 12))),
         0},
        // A digest of the text before the NUL must not cover changed bytes after it.
        {"bytes after a nul changed", 0,
         std::string("KEY=abc\0XYZ\n", 12) + short_line(md5_hex("KEY=abc")), 519},
        {"bytes after a nul changed, full digest", 0,
         std::string("KEY=abc\0XYZ\n", 12) + short_line(md5_hex(std::string("KEY=abc\0def\n", 12))),
         519},
        {"nul first in a line", 1,
         std::string("\0\0\0\n", 4) + kInfo + md5_line(md5_hex(std::string("\0\0\0\n", 4) + kInfo)),
         0},
        {"nul before crlf", 0,
         std::string("a\0b\r\n", 5) + short_line(md5_hex(std::string("a\0b\n", 4))), 0},
        {"nul in a long line", 0,
         std::string(2000, 'c') + std::string(1, '\0') + std::string(2000, 'd') + "\n" +
             short_line(md5_hex(std::string(2000, 'c') + std::string(1, '\0') +
                                std::string(2000, 'd') + "\n")),
         0},
        {"nul after short form ignored", 0, kIndex + "<" + md5 + ">" + std::string("\0junk\n", 6),
         0},
        {"nul inside element line", 0,
         kIndex + "<CHECKSUM type=\"IDX\" algorithm=\"MD5\" value=\"" + md5 + "\"/>" +
             std::string("\0junk\n", 6),
         556},
    };
}

// SCOPED_TRACE attaches the case name, so a failing expectation points at its row.
TEST_F(EmbeddedTest, StreamCases) {
    for (const auto &c : stream_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify(c.content, c.mode), c.status);
    }
}

TEST_F(EmbeddedTest, StreamArguments) {
    // This file is opened without APR_FOPEN_BINARY; it serves only for the argument checks, which
    // do not depend on its digest.
    std::string path = write("f", kIndex + short_line(md5_hex(kIndex)));
    apr_file_t *f = nullptr;
    ASSERT_EQ(apr_file_open(&f, path.c_str(), APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool_),
              APR_SUCCESS);
    // A null file or a null pool returns 556.
    EXPECT_EQ(checksum_verify_stream(nullptr, pool_, 0), 556);
    EXPECT_EQ(checksum_verify_stream(f, nullptr, 0), 556);
    // A mode above 1 returns 518, the same status as a file without a checksum line.
    EXPECT_EQ(checksum_verify_stream(f, pool_, 2), 518);
    apr_file_close(f);
    // A directory opens but cannot be read: the read status comes back.
    ASSERT_EQ(apr_file_open(&f, dir_.path().c_str(), APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool_),
              APR_SUCCESS);
    // The status of the failed read is returned as is (EISDIR here), not mapped to 518 or 519.
    EXPECT_EQ(checksum_verify_stream(f, pool_, 0), EISDIR);
    apr_file_close(f);
}

// One expected report: its id and its text arguments, in order.
struct Expected {
    int32_t id;
    std::vector<std::string> args;
};

// Checks the report-based entry point. Every report compared here must have level 4 and code 519,
// and its context must be the user_context pointer set in SetUp.
class ReportingTest : public ChecksumTest {
   protected:
    void SetUp() override {
        ChecksumTest::SetUp();
        // Value-initialises the settings so that user_context is the only field the tests set, and
        // record_report can append to log_ through it.
        settings_ = UpdateSettings{};
        settings_.user_context = &log_;
    }
    void expect_reports(const std::vector<Expected> &expected) {
        ASSERT_EQ(log_.reports.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            const Report &r = log_.reports[i];
            EXPECT_EQ(r.level, 4);
            EXPECT_EQ(r.code, 519);
            EXPECT_EQ(r.id, expected[i].id);
            EXPECT_EQ(r.context, &log_);
            EXPECT_EQ(r.args, expected[i].args);
        }
    }
    UpdateSettings settings_;
    ReportLog log_;
};

TEST_F(ReportingTest, VerifiedFileReportsNothing) {
    // A CR LF index with an IDX SHA-256 line of the LF text passes, because mode 0 folds CR LF
    // before hashing.
    Str index(write("master.idx", crlf(kIndex) + idx_line("SHA256", sha256_hex(kIndex))));
    EXPECT_EQ(checksum_verify_embedded(&settings_, record_report, index.s, 0, pool_), 0);
    Str info(write("product.info", kInfo + md5_line(md5_hex(kInfo))));
    EXPECT_EQ(checksum_verify_embedded(&settings_, record_report, info.s, 1, pool_), 0);
    EXPECT_TRUE(log_.reports.empty());
}

// A file that cannot be opened gives 519 and two reports: id 0 with the path and the APR error
// text, then id 111 with the path alone.
TEST_F(ReportingTest, MissingFile) {
    std::string path = dir_.file("missing.idx");
    Str p(path);
    EXPECT_EQ(checksum_verify_embedded(&settings_, record_report, p.s, 0, pool_), 519);
    char *text = nullptr;
    // Turns ENOENT into the same text the check should pass as the second argument of the id 0
    // report. The text is allocated here, so it is released with errtext_free.
    errtext_apr(&text, ENOENT);
    ASSERT_NE(text, nullptr);
    std::string reason = text;
    errtext_free(&text);
    expect_reports({{0, {path, reason}}, {111, {path}}});
}

// Whatever the inner status, checksum_verify_embedded returns 519 and makes exactly one report. It
// uses id 30 only when a checksum line is read and its digest differs, and id 111 in every other
// case listed, including an out-of-range mode.
TEST_F(ReportingTest, FailedChecksAreReportedAs519) {
    struct Case {
        const char *name;
        std::string content;
        uint32_t mode;
        int32_t id;  // 30: a checksum line that disagrees; 111: none usable
    };
    const Case cases[] = {
        {"no checksum line (518)", kIndex, 0, 111},
        {"digest differs", kIndex + short_line(md5_hex("x")), 0, 30},
        {"sha256 differs", crlf(kIndex) + idx_line("SHA256", sha256_hex("x")), 0, 30},
        {"md5 element differs", kInfo + md5_line(md5_hex("x")), 1, 30},
        {"record of another type", kIndex + info_line("MD5", md5_hex(kIndex)), 0, 111},
        {"record without value", kIndex + "<CHECKSUM type=\"IDX\" algorithm=\"MD5\"/>\n", 0, 111},
        {"value too long (557)", kIndex + idx_line("MD5", std::string(300, 'a')), 0, 111},
        {"broken element (556)", kIndex + short_line(md5_hex(kIndex)) + "<CHECKSUM x\n", 0, 111},
        {"bad hex (517)", kInfo + md5_line("qq"), 1, 111},
        {"mode out of range", kIndex + short_line(md5_hex(kIndex)), 5, 111},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // expect_reports compares the full log size, so entries from the previous case must be
        // cleared first.
        log_.reports.clear();
        // Every case rewrites the same file name, so each report carries the same path.
        std::string path = write("file.idx", c.content);
        Str p(path);
        EXPECT_EQ(checksum_verify_embedded(&settings_, record_report, p.s, c.mode, pool_), 519);
        expect_reports({{c.id, {path}}});
    }
}

TEST_F(ReportingTest, ReadErrorAndArguments) {
    Str dir(dir_.path());
    // Unlike the missing file, a file that opens but cannot be read gives a single id 111 report
    // and no id 0 report with error text.
    EXPECT_EQ(checksum_verify_embedded(&settings_, record_report, dir.s, 0, pool_), 519);
    expect_reports({{111, {dir_.path()}}});

    log_.reports.clear();
    Str good(write("good", kIndex + short_line(md5_hex(kIndex))));
    // Null settings return 556 before any report is made; the log is checked only at the end of
    // the test.
    EXPECT_EQ(checksum_verify_embedded(nullptr, record_report, good.s, 0, pool_), 556);
    // Without a callback the check still runs and fails quietly.
    Str bad(write("bad", kIndex));
    EXPECT_EQ(checksum_verify_embedded(&settings_, nullptr, bad.s, 0, pool_), 519);
    EXPECT_EQ(checksum_verify_embedded(&settings_, nullptr, good.s, 0, pool_), 0);
    EXPECT_TRUE(log_.reports.empty());
}

// One piece handed to a single parse call. value is what checksum_line_value returns afterwards,
// and algorithm is 0 for MD5 and 1 for SHA-256, as the idx element case shows.
struct ParseCase {
    const char *name;
    uint32_t mode;
    std::string piece;
    int status;
    bool is_line;
    const char *value;  // after the piece; NULL when none
    uint32_t algorithm;
};

TEST(LineParser, Create) {
    // A null out pointer returns 556. Mode 2 returns 518 and leaves the pointer null.
    EXPECT_EQ(checksum_line_parser_create(nullptr, 0), 556);
    ChecksumLineParser *parser = nullptr;
    EXPECT_EQ(checksum_line_parser_create(&parser, 2), 518);
    EXPECT_EQ(parser, nullptr);
    ASSERT_EQ(checksum_line_parser_create(&parser, 1), 0);
    ChecksumLineParser *held = parser;
    // Creating into a pointer that already holds a parser returns 556 and keeps the held parser
    // unchanged.
    EXPECT_EQ(checksum_line_parser_create(&parser, 0), 556);
    EXPECT_EQ(parser, held);
    EXPECT_EQ(parser->mode, 1u);
    EXPECT_EQ(parser->value, nullptr);
    EXPECT_EQ(parser->value_length, 0u);
    EXPECT_EQ(parser->algorithm, 0u);
    // Destroy sets the pointer to null. A second destroy, and a destroy of a null address, are
    // both accepted without effect.
    checksum_line_parser_destroy(&parser);
    EXPECT_EQ(parser, nullptr);
    checksum_line_parser_destroy(&parser);
    checksum_line_parser_destroy(nullptr);

    const char *text = nullptr;
    uint64_t length = 0;
    uint32_t algorithm = 0;
    EXPECT_EQ(checksum_line_value(nullptr, &text, &length), 556);
    EXPECT_EQ(checksum_line_algorithm(nullptr, &algorithm), 556);
    bool flag = true;
    // A null parser returns 556 from parse, just as it does from both accessors.
    EXPECT_EQ(checksum_line_parse(nullptr, "x", 1, &flag), 556);
}

// In the short form, the 32 bytes between the signs are taken without any hex check (the Z case
// shows this); hex is checked only when the value is decoded. A recognised element of the wrong
// type still sets is_line but stores no value. The MD5 element's entity is decoded, so "a&amp;b"
// gives "a&b". "<CHECKSUM " alone is not a line, but one more byte makes it one and a parse
// failure gives 556.
TEST(LineParser, Pieces) {
    const std::string hex = "0123456789abcdefABCDEF0123456789";
    const ParseCase cases[] = {
        {"short form", 0, "<" + hex + ">\n", 0, true, hex.c_str(), 0},
        {"short form, text after", 0, "<" + hex + ">trailing\n", 0, true, hex.c_str(), 0},
        {"short form, any letters", 0, "<" + std::string(32, 'Z') + ">", 0, true,
         "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ", 0},
        {"short form, 33 bytes", 0, "<" + hex.substr(1) + ">", 0, false, nullptr, 0},
        {"short form, no closing sign", 0, "<" + hex + " \n", 0, false, nullptr, 0},
        {"short form in mode 1", 1, "<" + hex + ">\n", 0, false, nullptr, 0},
        {"idx element", 0, "<CHECKSUM type=\"IDX\" algorithm=\"SHA256\" value=\"ab\"/>\r\n", 0,
         true, "ab", 1},
        {"info element in mode 0", 0,
         "<CHECKSUM type=\"INFO\" algorithm=\"SHA256\" value=\"ab\"/>\n", 0, true, nullptr, 0},
        {"info element", 1, "<CHECKSUM type=\"INFO\" algorithm=\"MD5\" value=\"cd\"/>\n", 0, true,
         "cd", 0},
        {"md5 element", 1, "<MD5 value=\"ef\"/>\n", 0, true, "ef", 0},
        {"md5 element with entity", 1, "<MD5 value=\"a&amp;b\"/>\n", 0, true, "a&b", 0},
        {"md5 element in mode 0", 0, "<MD5 value=\"ef\"/>\n", 0, false, nullptr, 0},
        {"md5 marker alone", 1, "<MD5 ", 0, false, nullptr, 0},
        {"checksum marker alone", 0, "<CHECKSUM ", 0, false, nullptr, 0},
        {"checksum marker plus one", 0, "<CHECKSUM \n", 556, true, nullptr, 0},
        {"not a document", 1, "<MD5 value=\"ef\">\n", 556, true, nullptr, 0},
        {"two roots", 1, "<MD5 value=\"ef\"/><MD5 value=\"aa\"/>\n", 556, true, nullptr, 0},
        {"indented", 1, " <MD5 value=\"ef\"/>\n", 0, false, nullptr, 0},
        {"lower-case marker", 0, "<checksum type=\"IDX\"/>\n", 0, false, nullptr, 0},
        {"content", 0, "SERVERS=x\n", 0, false, nullptr, 0},
        {"empty piece", 0, "", 0, false, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ChecksumLineParser *parser = nullptr;
        ASSERT_EQ(checksum_line_parser_create(&parser, c.mode), 0);
        // is_line starts as the opposite of the expected answer, so the check proves that parse
        // wrote the flag.
        bool is_line = !c.is_line;
        EXPECT_EQ(checksum_line_parse(parser, c.piece.data(), c.piece.size(), &is_line), c.status);
        EXPECT_EQ(is_line, c.is_line);
        // Non-empty, non-zero starting values show that the accessors overwrite them, including
        // with null and 0 when no value is held.
        const char *text = "x";
        uint64_t length = 99;
        uint32_t algorithm = 99;
        ASSERT_EQ(checksum_line_value(parser, &text, &length), 0);
        ASSERT_EQ(checksum_line_algorithm(parser, &algorithm), 0);
        if (c.value == nullptr) {
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(length, 0u);
        } else {
            EXPECT_STREQ(text, c.value);
            EXPECT_EQ(length, strlen(c.value));
        }
        EXPECT_EQ(algorithm, c.algorithm);
        checksum_line_parser_destroy(&parser);
    }
}

// A record of another type still reports is_line but keeps the earlier value "1234" and algorithm
// 1. A later short form replaces both, setting 32 '9's and algorithm 0, the MD5 code.
TEST(LineParser, UnreadableLineKeepsTheLastValue) {
    ChecksumLineParser *parser = nullptr;
    ASSERT_EQ(checksum_line_parser_create(&parser, 0), 0);
    bool is_line = false;
    std::string first = "<CHECKSUM type=\"IDX\" algorithm=\"SHA256\" value=\"1234\"/>\n";
    std::string other = "<CHECKSUM type=\"FILE\" algorithm=\"MD5\" value=\"5678\"/>\n";
    std::string second = "<" + std::string(32, '9') + ">\n";
    ASSERT_EQ(checksum_line_parse(parser, first.data(), first.size(), &is_line), 0);
    ASSERT_EQ(checksum_line_parse(parser, other.data(), other.size(), &is_line), 0);
    EXPECT_TRUE(is_line);
    EXPECT_STREQ(parser->value, "1234");
    EXPECT_EQ(parser->algorithm, 1u);
    ASSERT_EQ(checksum_line_parse(parser, second.data(), second.size(), &is_line), 0);
    EXPECT_EQ(std::string(parser->value), std::string(32, '9'));
    EXPECT_EQ(parser->value_length, 32u);
    EXPECT_EQ(parser->algorithm, 0u);
    checksum_line_parser_destroy(&parser);
}

// Helper that reads a file through checksum_piece_reader_next until a zero length comes back. It
// collects the pieces and records each piece's begins_line flag in starts_.
class PieceReaderTest : public ChecksumTest {
   protected:
    std::vector<std::string> pieces(const std::string &content) {
        std::string path = write("pieces", content);
        apr_file_t *f = nullptr;
        EXPECT_EQ(apr_file_open(&f, path.c_str(), APR_FOPEN_READ | APR_FOPEN_BUFFERED,
                                APR_FPROT_OS_DEFAULT, pool_),
                  APR_SUCCESS);
        // The reader is value-initialised, and its file is the only field the test sets before the
        // first call.
        auto reader = std::make_unique<ChecksumPieceReader>();
        reader->file = f;
        std::vector<std::string> out;
        char piece[CHECKSUM_PIECE_MAX + 1];
        for (;;) {
            size_t length = 0;
            EXPECT_EQ(checksum_piece_reader_next(reader.get(), piece, &length), 0);
            if (length == 0) break;
            out.emplace_back(piece, length);
            starts_.push_back(reader->begins_line);
        }
        apr_file_close(f);
        return out;
    }
    std::vector<bool> starts_;  // whether each piece begins a line
};

// Traced: "ab\n" gives 3; 2,500 x's plus LF give 1,023, 1,023 and 455; the empty line gives 1;
// "n\0l\n" gives 4, since a NUL ends no piece. Then the 1,023 y's fill a piece, so their LF is a
// piece of 1 that begins no line, and the final "tail" without an LF gives 4.
TEST_F(PieceReaderTest, CutsLinesAndLongLines) {
    std::string content = "ab\n" + std::string(2500, 'x') + "\n\n" + std::string("n\0l\n", 4) +
                          std::string(1023, 'y') + "\n" + "tail";
    std::vector<size_t> lengths;
    for (const auto &p : pieces(content)) lengths.push_back(p.size());
    EXPECT_EQ(lengths, (std::vector<size_t>{3, 1023, 1023, 455, 1, 4, 1023, 1, 4}));
    // The pieces after the first of a long line begin no line.
    EXPECT_EQ(starts_,
              (std::vector<bool>{true, true, false, false, true, true, true, false, true}));
}

// Checks that cutting never drops, repeats or reorders bytes. It also checks that an LF only ever
// ends a piece, and that a piece without an LF is either full or the last one.
TEST_F(PieceReaderTest, CoversEveryByteAcrossReadBuffers) {
    // Lines of many lengths spread over several internal reads.
    std::string content;
    for (size_t i = 0; content.size() < 70000; ++i) {
        // The length of line i is i * 37 % 2100, for example 37 for i = 1 and 9 for i = 57, so
        // lines range from empty to 2,099 bytes.
        content += std::string(i * 37 % 2100, static_cast<char>('a' + i % 26));
        if (i % 5 == 0) content.push_back('\0');
        content += "\n";
    }
    std::string joined;
    auto all = pieces(content);
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string &p = all[i];
        ASSERT_LE(p.size(), CHECKSUM_PIECE_MAX);
        ASSERT_TRUE(p.back() == '\n' || p.size() == CHECKSUM_PIECE_MAX || i + 1 == all.size());
        size_t lf = p.find('\n');
        ASSERT_TRUE(lf == std::string::npos || lf == p.size() - 1);
        joined += p;
    }
    EXPECT_EQ(joined, content);
}

// Expected result of one decode; bytes lists only the leading output bytes.
struct DecodeCase {
    const char *name;
    std::string value;
    int status;
    std::string bytes;  // leading bytes expected; the rest stays zero
};

// Decoding reads two characters per byte. A non-hex first character gives 517. When only the
// second character is non-hex, the byte takes the first digit's value, so "ag" gives 0x0a and "0x"
// gives 0x00. An odd last character is dropped. More than 256 characters gives 557.
TEST(ValueDecode, Pairs) {
    const DecodeCase cases[] = {
        {"lower", "00ff10", 0, std::string("\x00\xff\x10", 3)},
        {"upper", "ABcd", 0, "\xab\xcd"},
        {"odd length", "abc", 0, "\xab"},
        {"single", "a", 0, ""},
        {"second not hex", "ag12", 0, std::string("\x0a\x12", 2)},
        {"first not hex", "g1", 517, ""},
        {"space", " 1", 517, ""},
        {"sign", "-1", 517, ""},
        {"prefix", "0x12", 0, std::string("\x00\x12", 2)},
        {"empty", "", 0, ""},
        {"256", std::string(256, 'e'), 0, std::string(128, '\xee')},
        {"257", std::string(257, 'e'), 557, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[CHECKSUM_VALUE_BYTES];
        // 0x5a fill shows that every byte past the decoded ones is zeroed, not left as it was.
        memset(out, 0x5a, sizeof(out));
        EXPECT_EQ(checksum_value_decode(c.value.c_str(), c.value.size(), out), c.status);
        // For failing cases the contents of the output are not checked.
        if (c.status != 0) continue;
        std::string expected = c.bytes + std::string(CHECKSUM_VALUE_BYTES - c.bytes.size(), '\0');
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(out), sizeof(out)), expected);
    }
    uint8_t out[CHECKSUM_VALUE_BYTES];
    // A null value of length 0 succeeds and leaves the output zeroed, like the empty string.
    EXPECT_EQ(checksum_value_decode(nullptr, 0, out), 0);
    EXPECT_EQ(out[0], 0);
}

}  // namespace
}  // namespace checksum_test
