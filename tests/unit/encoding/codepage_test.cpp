// Tests of the code-page layer: codeset names, the locale's page, and
// conversion between pages and UTF-16.
#include <gtest/gtest.h>

#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "enc_test_util.h"
#include "foundation/dstring.h"
#include "foundation/encoding.h"
#include "sys/codec.h"
#include "sys/codepage.h"
#include "sys/codepage_int.h"

// Passed to posix_spawnp so that localedef runs with the test's own environment.
extern char **environ;

namespace {

// A codeset name and the page it should give, with 0 for no page.
struct CodesetCase {
    const char *codeset;
    unsigned page;
};

// Names match without regard to case or '-' versus '_'. ASCII names give the UTF-8 page 65001.
// Unknown, empty and null names all give 0.
TEST(CodepageTest, CodesetNamesGiveTheirPage) {
    const CodesetCase cases[] = {
        {"UTF-8", 65001},
        {"utf8", 65001},
        {"ANSI_X3.4-1968", 65001},
        {"US-ASCII", 65001},
        {"ISO-8859-1", 28591},
        {"iso_8859_1", 28591},
        {"ISO-8859-2", 28592},
        {"ISO-8859-5", 28595},
        {"ISO-8859-7", 28597},
        {"ISO-8859-9", 28599},
        {"ISO-8859-13", 28603},
        {"ISO-8859-15", 28605},
        {"CP1250", 1250},
        {"CP1251", 1251},
        {"windows-1252", 1252},
        {"CP1255", 1255},
        {"KOI8-R", 20866},
        {"KOI8-U", 21866},
        {"CP866", 866},
        {"IBM437", 437},
        {"TIS-620", 874},
        {"SHIFT_JIS", 932},
        {"EUC-JP", 51932},
        {"EUC-KR", 51949},
        {"GB2312", 936},
        {"GBK", 936},
        {"GB18030", 54936},
        {"BIG5", 950},
        {"BIG5-HKSCS", 950},
        {"NONSENSE-42", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const CodesetCase &c : cases) {
        // SCOPED_TRACE cannot take a null string, hence the "(null)" text.
        SCOPED_TRACE(c.codeset != nullptr ? c.codeset : "(null)");
        EXPECT_EQ(sys_codepage_from_codeset(c.codeset), c.page);
    }
}

// Every page a codeset name leads to must also convert, or the locale would
// name a page that its text could not be written in.
TEST(CodepageTest, EveryNamedPageConverts) {
    const char *names[] = {"UTF-8",       "ISO-8859-1",  "ISO-8859-2", "ISO-8859-3", "ISO-8859-4",
                           "ISO-8859-5",  "ISO-8859-6",  "ISO-8859-7", "ISO-8859-8", "ISO-8859-9",
                           "ISO-8859-13", "ISO-8859-15", "CP1250",     "CP1251",     "CP1252",
                           "CP1253",      "CP1254",      "CP1255",     "CP1256",     "CP1257",
                           "CP1258",      "CP874",       "CP437",      "CP850",      "CP852",
                           "CP866",       "KOI8-R",      "KOI8-U",     "SJIS",       "GBK",
                           "CP949",       "BIG5",        "EUC-JP",     "EUC-KR",     "GB18030"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        unsigned page = sys_codepage_from_codeset(name);
        // A 0 page would already fail here, before the conversions below.
        ASSERT_NE(page, 0u);
        EXPECT_TRUE(sys_codepage_is_valid(page));
        char16_t wide[8] = {};
        // With SYS_NUL_TERMINATED the count leaves out the terminator, so "Az" gives 2 both ways.
        ASSERT_EQ(sys_codepage_to_utf16(page, "Az", SYS_NUL_TERMINATED, wide, 8), 2u);
        EXPECT_EQ(std::u16string(wide), u"Az");
        char narrow[8] = {};
        ASSERT_EQ(sys_utf16_to_codepage(page, u"Az", SYS_NUL_TERMINATED, narrow, 8), 2u);
        EXPECT_STREQ(narrow, "Az");
    }
}

TEST(CodepageTest, SystemPagesFollowTheLocale) {
    // "C", "POSIX", an unknown codeset and a null locale all fall back to 65001.
    EXPECT_EQ(sys_codepage_of_locale("C"), 65001u);
    EXPECT_EQ(sys_codepage_of_locale("POSIX"), 65001u);
    EXPECT_EQ(sys_codepage_of_locale("C.UTF-8"), 65001u);
    EXPECT_EQ(sys_codepage_of_locale("xx_XX.NO-SUCH-CODESET"), 65001u);
    EXPECT_EQ(sys_codepage_of_locale(nullptr), 65001u);
    // "" stands for the current environment's locale. Here the OEM page equals the ANSI page.
    EXPECT_EQ(sys_get_acp(), sys_codepage_of_locale(""));
    EXPECT_EQ(sys_get_oemcp(), sys_get_acp());
    // CP_ACP and CP_OEMCP resolve to the current pages. A real page number passes through
    // unchanged.
    EXPECT_EQ(sys_codepage_resolve(CP_ACP), sys_get_acp());
    EXPECT_EQ(sys_codepage_resolve(CP_OEMCP), sys_get_oemcp());
    EXPECT_EQ(sys_codepage_resolve(1252), 1252u);
    EXPECT_FALSE(sys_codepage_is_valid(12345));
    // Both directions return SYS_CODEPAGE_FAILED for an invalid page, even for a size query with
    // no buffer.
    EXPECT_EQ(sys_codepage_to_utf16(12345, "a", 1, nullptr, 0), SYS_CODEPAGE_FAILED);
    EXPECT_EQ(sys_utf16_to_codepage(12345, u"a", 1, nullptr, 0), SYS_CODEPAGE_FAILED);
}

// Builds a Latin-1 locale at run time and checks, in a child that has it as
// its environment, that the ANSI and OEM pages and the console writes follow it.
TEST(CodepageTest, Latin1LocaleMakesLatin1Output) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    // localedef writes the compiled locale into a directory named like the locale. With LOCPATH
    // set to dir, LC_ALL then finds it.
    std::string target = dir.file("en_US.ISO-8859-1");
    {
        const char *argv[] = {"localedef",  "-i",           "en_US", "-f",
                              "ISO-8859-1", target.c_str(), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char **>(argv), environ) !=
            0) {
            GTEST_SKIP() << "localedef is not available";
        }
        int status = 0;
        // localedef's exit status is not checked. Whether LC_CTYPE exists decides if the test can
        // go on.
        waitpid(pid, &status, 0);
        struct stat st;
        if (stat((target + "/LC_CTYPE").c_str(), &st) != 0) {
            GTEST_SKIP() << "localedef could not build the locale";
        }
    }
    std::string out_path = dir.file("ansi.txt");
    // The locale change and sys_codepage_forget happen only in the child, so the test process
    // keeps its own pages.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("LOCPATH", dir.path().c_str(), 1);
        setenv("LC_ALL", "en_US.ISO-8859-1", 1);
        // The pages are worked out again from the new environment, not taken from what was stored
        // earlier.
        sys_codepage_forget();
        // Each failing step sets its own exit code from 10 to 15. The parent only checks for 0.
        int code = 0;
        if (sys_get_acp() != 28591) code = 10;
        if (sys_get_oemcp() != 28591) code = 11;
        apr_pool_t *pool = nullptr;
        apr_file_t *file = nullptr;
        if (code == 0 &&
            (apr_initialize() != APR_SUCCESS || apr_pool_create(&pool, nullptr) != APR_SUCCESS ||
             apr_file_open(&file, out_path.c_str(),
                           APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE,
                           APR_FPROT_OS_DEFAULT, pool) != APR_SUCCESS)) {
            code = 12;
        }
        DynString s = dstr_new_cstr("d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC|");
        // The ANSI and OEM writes put the same text twice into one file, which the expected string
        // at 674 reflects.
        if (code == 0 && enc_write_ansi(file, s) != 0) code = 13;
        if (code == 0 && enc_write_oem(file, s) != 0) code = 14;
        char *utf8 = nullptr;
        // CP_ACP here resolves to the locale's page 28591.
        if (code == 0 && (enc_codepage_to_utf8(&utf8, "\xE9t\xE9", CP_ACP) != 0 ||
                          std::string(utf8) != "\xC3\xA9t\xC3\xA9")) {
            code = 15;
        }
        // _exit ends the child without running the test framework's exit handlers.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The euro sign is not in Latin-1: the page's default character stands in.
    EXPECT_EQ(read_whole_file(out_path), "d\xE9j\xE0 ?|d\xE9j\xE0 ?|");
}

struct ToWideCase {
    const char *name;
    unsigned page;
    std::string input;
    std::u16string expected;
};

TEST(CodepageTest, PageToUtf16) {
    const ToWideCase cases[] = {
        {"latin1 every byte", 28591, "\xE9\xFF\x80", u"\u00E9\u00FF\u0080"},
        {"cp1252 euro", 1252, "\x80 \xE9", u"\u20AC \u00E9"},
        {"cp1252 undefined byte", 1252, "a\x81z", u"a\uFFFDz"},
        {"koi8-r", 20866, "\xF6\xC1", u"\u0416\u0430"},
        {"cp866", 866, "\x86", u"\u0416"},
        {"shift_jis", 932, "\x93\xFA\x96\x7B", u"\u65E5\u672C"},
        {"shift_jis cut lead byte", 932, "a\x93", u"a\uFFFD"},
        {"shift_jis bad trail byte", 932, "\x81\x20x", u"\uFFFD x"},
        {"ascii page high byte", 20127, "a\xE9", u"a\uFFFD"},
        {"gb18030 astral", 54936, "\x94\x39\xFC\x36", u"\U0001F600"},
        {"utf-8 page", 65001, "a\xFF\xF0\x9F\x98\x80", u"a\uFFFD\U0001F600"},
        {"cp1258 holds back its last character", 1258, "Vi\xEA", u"Vi\u00EA"},
        {"empty", 1252, "", u""},
    };
    for (const ToWideCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A size query with no buffer gives the count without the terminator.
        size_t need = sys_codepage_to_utf16(c.page, c.input.data(), c.input.size(), nullptr, 0);
        ASSERT_EQ(need, c.expected.size());
        // The buffer is one longer than needed and prefilled with '#', so the checks show that a
        // NUL follows the text and nothing else is written.
        std::u16string out(need + 1, u'#');
        ASSERT_EQ(
            sys_codepage_to_utf16(c.page, c.input.data(), c.input.size(), out.data(), out.size()),
            need);
        EXPECT_EQ(out[need], u'\0');
        out.resize(need);
        EXPECT_EQ(out, c.expected);
    }
}

struct FromWideCase {
    const char *name;
    unsigned page;
    std::u16string input;
    std::string expected;
};

TEST(CodepageTest, Utf16ToPage) {
    const FromWideCase cases[] = {
        {"latin1", 28591, u"\u00E9t\u00E9", "\xE9t\xE9"},
        {"latin1 lacks euro", 28591, u"\u20AC1", "?1"},
        {"latin9 has euro", 28605, u"\u20AC", "\xA4"},
        {"cp1252 euro", 1252, u"\u20AC", "\x80"},
        {"cp866 mixed", 866, u"\u0416\u00E9", "\x86?"},
        {"shift_jis", 932, u"\u65E5\u672C", "\x93\xFA\x96\x7B"},
        {"astral in single-byte page", 1252, u"a\U0001F600b", "a?b"},
        {"lone high surrogate", 1252, std::u16string(u"a") + char16_t(0xD800) + u"b", "a?b"},
        {"lone low surrogate at end", 1252, std::u16string(u"a") + char16_t(0xDC00), "a?"},
        {"gb18030 astral", 54936, u"\U0001F600", "\x94\x39\xFC\x36"},
        {"utf-8 page", 65001, u"\u00E9\U0001F600", "\xC3\xA9\xF0\x9F\x98\x80"},
        {"embedded nul", 1252, std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
    };
    for (const FromWideCase &c : cases) {
        SCOPED_TRACE(c.name);
        // With an explicit length an embedded NUL converts like any other character.
        size_t need = sys_utf16_to_codepage(c.page, c.input.data(), c.input.size(), nullptr, 0);
        ASSERT_EQ(need, c.expected.size());
        std::string out(need + 1, '#');
        ASSERT_EQ(
            sys_utf16_to_codepage(c.page, c.input.data(), c.input.size(), out.data(), out.size()),
            need);
        EXPECT_EQ(out[need], '\0');
        out.resize(need);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(CodepageTest, ShortBufferNeverSplitsACharacter) {
    char narrow[4];
    // Each of the two characters takes two bytes: only the first fits.
    EXPECT_EQ(sys_utf16_to_codepage(932, u"\u65E5\u672C", 2, narrow, sizeof narrow), 4u);
    EXPECT_STREQ(narrow, "\x93\xFA");
    char one[1] = {'#'};
    // A one-byte buffer holds only the NUL, yet the full need of 3 is returned.
    EXPECT_EQ(sys_utf16_to_codepage(1252, u"abc", 3, one, 1), 3u);
    EXPECT_EQ(one[0], '\0');

    char16_t wide[3] = {u'#', u'#', u'#'};
    // The surrogate pair does not fit beside the first character.
    EXPECT_EQ(sys_codepage_to_utf16(54936, "a\x94\x39\xFC\x36", 5, wide, 3), 3u);
    EXPECT_EQ(wide[0], u'a');
    EXPECT_EQ(wide[1], u'\0');
}

}  // namespace
