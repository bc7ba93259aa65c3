// Tests of the foundation's error-code catalogue and of the status texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include <apr_errno.h>
#include <apr_general.h>

#include "foundation/dstring.h"
#include "foundation/status.h"
#include "foundation/status_int.h"

namespace {

// Each test starts the runtime and stops it again, so the two calls stay balanced across the
// binary.
class StatusTest : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(apr_initialize(), APR_SUCCESS); }
    void TearDown() override { apr_terminate(); }
};

// kUnknown is the text for a code inside the foundation range that has no catalogue entry.
// kAprUnknown is the runtime's text for any other code it does not know.
const char kUnknown[] = "Error code is unknown.";
const char kAprUnknown[] = "APR does not understand this error code";

// The catalogue as the program's users see it, code by code.
std::map<int, std::string> expected_catalogue() {
    std::map<int, std::string> m;
    for (int c = 120001; c <= 120021; ++c) m[c] = "Service has error.";
    m[120050] = "Locale catalog is invalid.";
    m[120051] = "Locale catalog could not be found.";
    m[120052] = "Locale is already initialized.";
    for (int c = 120070; c <= 120078; ++c) m[c] = "Semaphore has error.";
    m[120080] = "Conversion failed.";
    m[120100] = "";
    m[120101] = "Command line parsing failed.";
    m[120102] = "Configuration file parsing failed.";
    m[120110] = m[120111] = "Execution unit has error.";
    m[120120] = "Thread pool queue is full.";
    // The text keeps its "%I64d" placeholders; it is compared literally, with no values put in.
    m[120140] =
        "The value must be an integer decimal number between '%I64d' and '%I64d' and can end "
        "with the K, M or G suffix.";
    m[120141] = "Expected listen address format is 'inet:port[@host]' or 'unix:socket_path'.";
    m[120142] = "Expected tcp address format is '[host:]port'.";
    m[120143] = "Expected socket permissions format is '[user:[group]/]mode'.";
    m[120150] = "Path is not absolute.";
    m[120151] = "Path does not exist.";
    m[120152] = "Path is not a directory.";
    m[120153] = "Path cannot be accessed (no read permission).";
    m[120154] = "Path cannot be accessed (no write permission).";
    m[120155] = "Path cannot be accessed (no execute permission).";
    m[120156] = "Path is not a file.";
    m[120157] = "Path is not a unix socket file.";
    m[120160] = "Value is not a decimal number in accepted range.";
    m[120161] = "Port value is not a number in accepted range.";
    m[120162] = "Accepted values are '0' and '1'.";
    m[120163] = "Value is not accepted.";
    m[120164] = "Value is not an octal number in accepted range.";
    m[120170] = "No read permission.";
    m[120171] = "No write permission.";
    m[120172] = "No execute permission.";
    m[120173] = "Unknown syslog facility.";
    m[120174] = "File size is not in the accepted range.";
    m[120175] = "Value does not respect the list format.";
    return m;
}

// Scans past the catalogue's last entry to 120400, so any stray entry would also fail. Both
// functions must return the buffer they were given and write the same text.
TEST_F(StatusTest, EveryCatalogueCodeHasItsText) {
    const std::map<int, std::string> texts = expected_catalogue();
    for (int code = 120001; code <= 120400; ++code) {
        SCOPED_TRACE(code);
        auto it = texts.find(code);
        const std::string want = it != texts.end() ? it->second : kUnknown;
        char buf[1024];
        // Filling the buffer with a non-zero pattern means a missing terminator would let
        // std::string read stray bytes and fail the comparison.
        std::memset(buf, 0x55, sizeof buf);
        EXPECT_EQ(errtext_short(code, buf, sizeof buf), buf);
        EXPECT_EQ(std::string(buf), want);
        std::memset(buf, 0x55, sizeof buf);
        EXPECT_EQ(errtext_short_lookup(code, buf, sizeof buf), buf);
        EXPECT_EQ(std::string(buf), want);
    }
}

TEST_F(StatusTest, ProducedCodesHaveTheirNumbers) {
    EXPECT_EQ(FND_STATUS_FIRST, 120001);
    EXPECT_EQ(FND_STATUS_LAST, 169999);
    const std::map<int, std::string> texts = expected_catalogue();
    const struct {
        int code;
        int number;
    } produced[] = {
        {FND_ERR_CONVERSION, 120080},     {FND_ERR_HELP, 120100},
        {FND_ERR_COMMAND_LINE, 120101},   {FND_ERR_CONFIG_FILE, 120102},
        {FND_ERR_PATH_NOT_FOUND, 120151}, {FND_ERR_PATH_NOT_READABLE, 120153},
        {FND_ERR_PATH_NOT_FILE, 120156},  {FND_ERR_NO_READ_PERMISSION, 120170},
    };
    for (const auto &p : produced) {
        EXPECT_EQ(p.code, p.number);
        EXPECT_EQ(texts.count(p.code), 1u);
    }
}

struct ShortCase {
    int status;
    const char *text;
};

// 120000 and 170000 lie just outside FIRST..LAST and get the runtime's unknown text. 169999 is the
// last code inside the range and gets kUnknown even though it has no entry. Errno and APR codes
// get the runtime's texts.
TEST_F(StatusTest, ShortTextOutsideTheCatalogueIsTheRuntimes) {
    const ShortCase cases[] = {
        {120000, kAprUnknown},
        {169999, kUnknown},
        {170000, kAprUnknown},
        {ENOENT, "No such file or directory"},
        {APR_ENOSTAT, "Could not perform a stat on the file."},
        {APR_INCOMPLETE, "Partial results are valid but processing is incomplete"},
    };
    for (const ShortCase &c : cases) {
        SCOPED_TRACE(c.status);
        char buf[1024] = {0};
        errtext_short(c.status, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text);
    }
}

// The text is cut to the buffer size minus one, plus a terminator. A size of 10 turns "Conversion
// failed." into "Conversio". A size of 1 writes only the terminator, a size of 0 writes nothing,
// and a null buffer returns null.
TEST_F(StatusTest, ShortTextIsCutToTheBuffer) {
    char buf[10];
    errtext_short(120080, buf, sizeof buf);
    EXPECT_STREQ(buf, "Conversio");
    errtext_short(ENOENT, buf, sizeof buf);
    EXPECT_STREQ(buf, "No such f");
    errtext_short_lookup(120022, buf, sizeof buf);
    EXPECT_STREQ(buf, "Error cod");
    char one[1] = {'x'};
    errtext_short(120151, one, 1);
    EXPECT_EQ(one[0], '\0');
    char untouched[4] = {'a', 'b', 'c', '\0'};
    errtext_short(120151, untouched, 0);
    EXPECT_STREQ(untouched, "abc");
    EXPECT_EQ(errtext_short(120151, nullptr, 10), nullptr);
    EXPECT_EQ(errtext_short_lookup(120151, nullptr, 10), nullptr);
}

// Outside the foundation range the catalogue gives null, for example for 556, below it. Inside the
// range a code without an entry gives kUnknown rather than null.
TEST_F(StatusTest, CatalogueTextOnlyForTheFoundationRange) {
    EXPECT_EQ(errtext_catalogue_text(120000), nullptr);
    EXPECT_EQ(errtext_catalogue_text(170000), nullptr);
    EXPECT_EQ(errtext_catalogue_text(556), nullptr);
    EXPECT_STREQ(errtext_catalogue_text(120001), "Service has error.");
    EXPECT_STREQ(errtext_catalogue_text(169999), kUnknown);
}

// errtext_apr allocates the text it writes to the slot, and errtext_free releases it and sets the
// slot back to null. Passing a null slot must simply return.
TEST_F(StatusTest, LogTextIsTheRuntimes) {
    const ShortCase cases[] = {
        {120080, kAprUnknown},  // the catalogue is not consulted
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {APR_ENOSTAT, "Could not perform a stat on the file."},
    };
    for (const ShortCase &c : cases) {
        SCOPED_TRACE(c.status);
        char *text = nullptr;
        errtext_apr(&text, c.status);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
        errtext_free(&text);
        EXPECT_EQ(text, nullptr);
    }
    // The update library's results are read as errno values.
    char *text = nullptr;
    errtext_apr(&text, 556);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("556"), std::string::npos);
    errtext_free(&text);
    errtext_apr(nullptr, ENOENT);
}

// A second free on the same slot does nothing, because the first one set the slot to null.
TEST_F(StatusTest, FreeIsSafeOnEmptyAndRepeatedSlots) {
    errtext_free(nullptr);
    char *text = nullptr;
    errtext_free(&text);
    EXPECT_EQ(text, nullptr);
    errtext_apr(&text, ENOENT);
    ASSERT_NE(text, nullptr);
    errtext_free(&text);
    errtext_free(&text);
    EXPECT_EQ(text, nullptr);
}

struct NetworkCase {
    uint32_t code;
    const char *text;
};

// Codes the runtime does not know are printed as a signed 32-bit number. 0x80000005 is 2147483653,
// minus 2^32 gives -2147483643. Each text is a DynString the caller must release.
TEST_F(StatusTest, NetworkErrorText) {
    const NetworkCase cases[] = {
        {0, "Success"},
        {ENOENT, "No such file or directory"},
        {ECONNREFUSED, "Connection refused"},
        {EHOSTUNREACH, "No route to host"},
        {APR_ENOSTAT, "Could not perform a stat on the file."},
        {9999, "Unrecognized Win32 error code 9999"},
        {19999, "Unrecognized Win32 error code 19999"},
        {APR_OS_START_ERROR + 999, "Unrecognized Win32 error code 20999"},
        {120080, "Unrecognized Win32 error code 120080"},
        {720053, "Unrecognized Win32 error code 720053"},
        {0x80000005u, "Unrecognized Win32 error code -2147483643"},
    };
    for (const NetworkCase &c : cases) {
        SCOPED_TRACE(c.code);
        DynString text = errtext_wininet(c.code);
        EXPECT_STREQ(dstr_cstr(text), c.text);
        dstr_release(&text);
    }
}

// The text is cut in place at the first CR or LF. A leading break therefore leaves an empty
// string, and a null pointer must be accepted.
TEST_F(StatusTest, FirstLineOnly) {
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"The network path was not found.\r\n", "The network path was not found."},
        {"first line\nsecond line\n", "first line"},
        {"first\r\nsecond\r\n", "first"},
        {"\r\nafter", ""},
        {"no break", "no break"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string buf = c.in;
        errtext_cut_first_line(buf.data());
        EXPECT_STREQ(buf.c_str(), c.out);
    }
    errtext_cut_first_line(nullptr);
}

}  // namespace
