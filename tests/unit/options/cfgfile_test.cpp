// Tests of the configuration-file reader: the three encodings and their marks, line forms,
// comments and counting, sections, over-long lines, chunk boundaries, read failures, and
// the options parsed from the file next to the command line's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <apr_errno.h>

#include "foundation/encoding.h"
#include "foundation/status.h"
#include "options/cfgfile.h"
#include "options/options.h"
#include "options/options_int.h"
#include "sys/codec.h"
#include "tests/support/tempdir.h"
#include "tests/unit/options/opt_test_util.h"

namespace {

using opt_test::str;
using opt_test::strings;
using Args = std::vector<std::string>;

// The table the file reader matches keys against. "log-file" is a hidden second name, and the last
// field of each row is the section, which is null here for every option. The END row closes the
// table.
const OptionRow kConfigTable[] = {
    {OPT_KIND_TEXT, nullptr, nullptr, "\nGeneral :", OPT_TYPE_NONE, 0, nullptr},
    {OPT_KIND_VALUE, "l", "log", "Log file", OPT_TYPE_STRING, 0, nullptr},
    {OPT_KIND_VALUE, nullptr, "log-file", "Log file (compat)", OPT_TYPE_STRING, OPT_HIDDEN,
     nullptr},
    {OPT_KIND_FLAG, nullptr, "log-append", "Append to the log", OPT_TYPE_NONE, 0, nullptr},
    {OPT_KIND_VALUE, nullptr, "log-file-size", "Log file size", OPT_TYPE_INT, 0, nullptr},
    {OPT_KIND_VALUE, nullptr, "add-var-pair", "Variables", OPT_TYPE_LIST, 0, nullptr},
    {OPT_KIND_VALUE, "i", "install-dir", "Install dir", OPT_TYPE_STRING, 0, nullptr},
    {OPT_KIND_END, nullptr, nullptr, nullptr, 0, 0, nullptr},
};

// The first call measures the length. The buffer holds one more unit so that the conversion can
// write its terminator, which resize then drops.
std::u16string to_utf16(const std::string &utf8) {
    size_t n = sys_utf8_to_utf16(utf8.data(), utf8.size(), nullptr, 0);
    std::u16string out(n + 1, u'\0');
    sys_utf8_to_utf16(utf8.data(), utf8.size(), out.data(), n + 1);
    out.resize(n);
    return out;
}

// The byte order mark comes first, then each UTF-16 unit as two bytes in the chosen order. A
// surrogate pair is written as its two units.
std::string utf16_bytes(const std::string &utf8, bool big_endian) {
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : to_utf16(utf8)) {
        // hi and lo split one unit. For 0x00E9, hi is 0x00 and lo is 0xE9.
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out.push_back(big_endian ? hi : lo);
        out.push_back(big_endian ? lo : hi);
    }
    return out;
}

class Reader {
   public:
    // init and table loading are checked with EXPECT, because a constructor cannot ASSERT. A null
    // table leaves the parser without options.
    explicit Reader(const std::string &path, const OptionRow *table = kConfigTable) {
        DynString p = dstr_new_cstr(path.c_str());
        EXPECT_EQ(cfg_parser_init(&r_, p), 0);
        dstr_release(&p);
        if (table != nullptr) {
            EXPECT_EQ(opt_parser_load_table(&r_.parser, table), 0);
        }
    }
    ~Reader() { cfg_parser_destroy(&r_); }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    int parse() { return cfg_parser_parse(&r_); }
    // The parser's argument list in order. Its first entry is always the empty program-path slot.
    Args args() const {
        Args a = strings(r_.parser.args);
        return a;
    }
    std::string errors() const { return str(r_.parser.errors); }
    ConfigFileParser *get() { return &r_; }

   private:
    ConfigFileParser r_{};
};

class CfgFileTest : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    // EXPECT rather than ASSERT, so the path is returned even when writing failed and the parse
    // shows the failure.
    std::string write(const std::string &name, const std::string &bytes) {
        std::string path = dir_.file(name);
        EXPECT_TRUE(dvx_test::write_file(path, bytes));
        return path;
    }
    // The message of a refused line, and the reason that follows it.
    std::string at_line(const std::string &path, int line, const std::string &reason = "") {
        return "Error parsing the configuration file '" + path + "' at line '" +
               std::to_string(line) + "'.\r\n" + (reason.empty() ? "" : reason + "\r\n");
    }
    static std::string unknown(const std::string &key) {
        return "'" + key + "' is not an option a configuration file can set.";
    }
    // Builds the message for a line over the length limit, with the path and line number in place.
    std::string too_long(const std::string &path, int line) {
        return "Error parsing the configuration file '" + path + "'. Line '" +
               std::to_string(line) + "' too long.\r\n";
    }

    dvx_test::TempDir dir_;
};

TEST_F(CfgFileTest, EveryEncodingGivesTheSameArguments) {
    const std::string text =
        "# settings\r\n"
        "log-append\r\n"
        "log = D:\\logs\\x.log\r\n"
        "add-var-pair=Gr\xC3\xB6\xC3\x9F"
        "e=\xF0\x9F\x98\x80\r\n"
        "add-var-pair  second = value\r\n";
    // Comment lines give no argument. The key ends at the first blank or '=', so "add-var-pair
    // second = value" keeps " = " inside its value.
    const Args expected = {"", "--log-append", "--log=D:\\logs\\x.log",
                           "--add-var-pair=Gr\xC3\xB6\xC3\x9F"
                           "e=\xF0\x9F\x98\x80",
                           "--add-var-pair=second = value"};
    struct Case {
        const char *name;
        std::string bytes;
    };
    const Case cases[] = {
        {"utf8", text},
        {"utf8-bom", "\xEF\xBB\xBF" + text},
        {"utf16le", utf16_bytes(text, false)},
        {"utf16be", utf16_bytes(text, true)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each encoding gets its own file name, so the cases do not overwrite one another.
        Reader r(write(c.name, c.bytes));
        EXPECT_EQ(r.parse(), 0) << r.errors();
        EXPECT_EQ(r.args(), expected);
        StrArray *list = nullptr;
        // The list option collects both values in file order, and the flag reads as set, so the
        // arguments reached the parser and not just the list.
        ASSERT_TRUE(opt_get_list(&r.get()->parser, "add-var-pair", &list));
        EXPECT_EQ(strings(list), (Args{"Gr\xC3\xB6\xC3\x9F"
                                       "e=\xF0\x9F\x98\x80",
                                       "second = value"}));
        EXPECT_TRUE(opt_is_set(&r.get()->parser, "log-append"));
    }
}

TEST_F(CfgFileTest, MarksAndTinyFiles) {
    struct Case {
        std::string bytes;
        int rc;
        Args args;
        int error_line;   // 0: no error
        std::string key;  // the unknown key the error names
    };
    const std::string unreadable = "\xEF\xBF\xBD";  // U+FFFD
    // Each case gives the bytes, the result, the arguments, the refused line (0 for none) and the
    // key it names.
    const std::vector<Case> cases = {
        {"", 0, {""}, 0, ""},
        {"\xEF\xBB\xBF", 0, {""}, 0, ""},
        {"\xFF\xFE", 0, {""}, 0, ""},
        {"\xFE\xFF", 0, {""}, 0, ""},
        {"\xEF\xBB", FND_ERR_CONFIG_FILE, {""}, 1, unreadable},  // no mark: an unknown key
        {"\xEF\xBB\xBFlog-append", 0, {"", "--log-append"}, 0, ""},
        {"\n", 0, {""}, 0, ""},
        {"x", FND_ERR_CONFIG_FILE, {""}, 1, "x"},
        // A lone last byte of a UTF-16 file is a character that cannot be read.
        {utf16_bytes("log-append\n", false) + "A",
         FND_ERR_CONFIG_FILE,
         {"", "--log-append"},
         2,
         unreadable},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        std::string path = write("tiny" + std::to_string(i), cases[i].bytes);
        Reader r(path);
        EXPECT_EQ(r.parse(), cases[i].rc);
        EXPECT_EQ(r.args(), cases[i].args);
        // With an error line of 0, the error text must be empty.
        EXPECT_EQ(r.errors(), cases[i].error_line
                                  ? at_line(path, cases[i].error_line, unknown(cases[i].key))
                                  : "");
    }
}

TEST_F(CfgFileTest, LinesAreCountedWithCommentsAndBlanks) {
    std::string path = write("count", "  # indented comment\n\n   \nbogus=1\nlog=x\n");
    Reader r(path);
    EXPECT_EQ(r.parse(), FND_ERR_CONFIG_FILE);
    EXPECT_EQ(r.errors(), at_line(path, 4, unknown("bogus")));
    // Reading stops at the failing line.
    EXPECT_EQ(r.args(), Args{""});
}

// Keys are matched without regard to case but passed on as written. Blanks round the key, the
// separator and the value are trimmed, and a single blank run can stand for '='.
TEST_F(CfgFileTest, LineForms) {
    struct Case {
        std::string text;
        int rc;
        Args args;
        std::string errors;  // "@" stands for the at-line message of line 1, the reason follows
    };
    const std::vector<Case> cases = {
        {"log-append", 0, {"", "--log-append"}, ""},  // last line without line end
        {"log = D:\\logs\\x.log\n", 0, {"", "--log=D:\\logs\\x.log"}, ""},
        {"log D:\\my logs\\x.log\n", 0, {"", "--log=D:\\my logs\\x.log"}, ""},
        {"\t log\t=\tC:\\x \t\r\n", 0, {"", "--log=C:\\x"}, ""},
        {"log= D:\\x.log\n", 0, {"", "--log=D:\\x.log"}, ""},
        {"log=\t \tD:\\a b\n", 0, {"", "--log=D:\\a b"}, ""},
        {"LOG=x\n", 0, {"", "--LOG=x"}, ""},
        {"log=\n", FND_ERR_CONFIG_FILE, {""}, "@The option 'log' has '=' but no value after it."},
        {"log =  \n",
         FND_ERR_CONFIG_FILE,
         {""},
         "@The option 'log' has '=' but no value after it."},
        {"=x\n", FND_ERR_CONFIG_FILE, {""}, "@The line '=x' names no option before its '='."},
        {"[General]\n",
         FND_ERR_CONFIG_FILE,
         {""},
         "@The section line '[General]' names no section of the options."},
        {"quiet\n", FND_ERR_CONFIG_FILE, {""}, "@" + unknown("quiet")},  // not in the file's table
        // Options checked by the ordinary parse, with the key as written.
        {"log-append=1\n",
         FND_ERR_CONFIG_FILE,
         {"", "--log-append=1"},
         "Option 'log-append' does not require a value.\r\n"},
        {"log\n", FND_ERR_CONFIG_FILE, {"", "--log"}, "Option 'log' requires a value.\r\n"},
        {"LOG-File-Size abc\n",
         FND_ERR_CONFIG_FILE,
         {"", "--LOG-File-Size=abc"},
         "'abc' is not a correct numeric value for option 'LOG-File-Size'.\r\n"},
        {"log-file-size = 2147483646\n", 0, {"", "--log-file-size=2147483646"}, ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].text);
        std::string path = write("form" + std::to_string(i), cases[i].text);
        Reader r(path);
        EXPECT_EQ(r.parse(), cases[i].rc);
        EXPECT_EQ(r.args(), cases[i].args);
        EXPECT_EQ(r.errors(), cases[i].errors.starts_with("@")
                                  ? at_line(path, 1, cases[i].errors.substr(1))
                                  : cases[i].errors);
    }
}

TEST_F(CfgFileTest, ValuesReachTheQueries) {
    // "LOG" reaches the option "log". The hidden "log-file" is set by its own name.
    Reader r(write("values", "LOG=C:\\a b\\c.log\nlog-file-size=12\nlog-file=other\n"));
    ASSERT_EQ(r.parse(), 0) << r.errors();
    DynString s = dstr_empty_block;
    ASSERT_TRUE(opt_get_string(&r.get()->parser, "log", &s));
    EXPECT_EQ(str(s), "C:\\a b\\c.log");
    dstr_release(&s);
    int32_t n = 0;
    ASSERT_TRUE(opt_get_int(&r.get()->parser, "log-file-size", &n));
    EXPECT_EQ(n, 12);
    EXPECT_TRUE(opt_is_set(&r.get()->parser, "log-file"));
}

// Covers cfg_split_line on its own: the key ends at the first blank or '='. One '=' and the blanks
// round it are taken as the separator, so "key==v" keeps "=v", and quotes stay part of the value.
TEST_F(CfgFileTest, SplitLine) {
    struct Case {
        const char *line;
        bool ok;
        const char *key;
        const char *value;
    };
    const Case cases[] = {
        {"key=value", true, "key", "value"},
        {"key = value", true, "key", "value"},
        {"key =value", true, "key", "value"},
        {"key= value", true, "key", "value"},
        {"key=\t value", true, "key", "value"},
        {"key value", true, "key", "value"},
        {"key\t=\tvalue", true, "key", "value"},
        {"key  value with = sign", true, "key", "value with = sign"},
        {"key==v", true, "key", "=v"},
        {"key = \"quoted\"", true, "key", "\"quoted\""},
        {"key", true, "key", ""},
        {"=value", false, "", ""},
        {"key=", false, "", ""},
        {"key = ", false, "", ""},
        {"key =", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        DynString line = dstr_new_cstr(c.line);
        DynString key = dstr_empty_block, value = dstr_empty_block;
        EXPECT_EQ(cfg_split_line(line, &key, &value), c.ok);
        if (c.ok) {
            EXPECT_EQ(str(key), c.key);
            EXPECT_EQ(str(value), c.value);
        }
        dstr_release(&line);
        dstr_release(&key);
        dstr_release(&value);
    }
}

TEST_F(CfgFileTest, SectionLines) {
    // "proxy" belongs to section "net"; "log" has none.
    const OptionRow table[] = {
        {OPT_KIND_VALUE, nullptr, "proxy", "Proxy", OPT_TYPE_STRING, 0, "net"},
        {OPT_KIND_VALUE, nullptr, "log", "Log", OPT_TYPE_STRING, 0, nullptr},
        {OPT_KIND_END, nullptr, nullptr, nullptr, 0, 0, nullptr},
    };
    {
        Reader r(write("s1", "log=a\n[net]\nproxy = p:8080\n"), table);
        EXPECT_EQ(r.parse(), 0) << r.errors();
        EXPECT_EQ(r.args(), (Args{"", "--log=a", "--proxy=p:8080"}));
        // The list of sections runs beside the arguments: the program slot and "log" have "", and
        // "proxy" came under "[net]".
        EXPECT_EQ(strings(r.get()->parser.arg_sections), (Args{"", "", "net"}));
        // The reader ends in the last section it saw.
        EXPECT_EQ(str(r.get()->current_section), "net");
    }
    // An unknown name, an empty name, a missing ']' and text after the ']' are each refused.
    const char *bad[] = {"[nope]\n", "[]\n", "[net\n", "[ net ]x\n"};
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        std::string path = write("s2", text);
        Reader r(path, table);
        EXPECT_EQ(r.parse(), FND_ERR_CONFIG_FILE);
        std::string line = text;
        // The message quotes the line without its '\n'.
        line.pop_back();
        EXPECT_EQ(
            r.errors(),
            at_line(path, 1, "The section line '" + line + "' names no section of the options."));
    }
    {
        // With sections matched, a key outside its section is unknown.
        std::string path = write("s3", "proxy=p\n");
        Reader r(path, table);
        // With this flag, a key is only found under its own section. "proxy" outside "[net]" is
        // then unknown.
        r.get()->parser.flags |= OPTP_MATCH_SECTION;
        EXPECT_EQ(r.parse(), FND_ERR_CONFIG_FILE);
        EXPECT_EQ(r.errors(), at_line(path, 1, unknown("proxy")));
    }
    {
        Reader r(write("s4", "[net]\nproxy=p\n"), table);
        r.get()->parser.flags |= OPTP_MATCH_SECTION;
        EXPECT_EQ(r.parse(), 0) << r.errors();
        // The queries look in the empty section; the record itself is given.
        OptionParser *op = &r.get()->parser;
        // Looked up under "net", the record is found and marked set.
        int64_t index = opt_find_long(op, "proxy", "net");
        ASSERT_GE(index, 0);
        EXPECT_EQ(static_cast<OptionRecord *>(arr_get(op->options, index))->is_set, 1);
    }
}

// The total counts "log=" (4), the filler and the '\n' (1). A total of 10 gives "log=vvvvv\n".
std::string line_of_length(size_t total) {  // "log=" + filler + "\n"
    return "log=" + std::string(total - 5, 'v') + "\n";
}

TEST_F(CfgFileTest, OverLongLines) {
    {
        Reader r(write("ok", "# first\n" + line_of_length(CFG_MAX_LINE)));
        EXPECT_EQ(r.parse(), 0) << r.errors();
        ASSERT_EQ(r.args().size(), 2u);
        // CFG_MAX_LINE bytes minus the dropped '\n', plus the two-character "--" prefix.
        EXPECT_EQ(r.args()[1].size(), CFG_MAX_LINE + 1);  // "--" and the line without '\n'
    }
    {
        std::string path = write("long", "# first\n" + line_of_length(CFG_MAX_LINE + 1));
        Reader r(path);
        EXPECT_EQ(r.parse(), FND_ERR_CONFIG_FILE);
        EXPECT_EQ(r.errors(), too_long(path, 2));
    }
    {
        // The last line gets its line end added and is measured with it.
        std::string fits = line_of_length(CFG_MAX_LINE);
        // Without its '\n', the line is one byte short of the limit until the reader adds the end.
        fits.pop_back();
        Reader ok(write("last-ok", fits));
        EXPECT_EQ(ok.parse(), 0) << ok.errors();
        std::string longer = line_of_length(CFG_MAX_LINE + 1);
        longer.pop_back();
        std::string path = write("last-long", longer);
        Reader r(path);
        EXPECT_EQ(r.parse(), FND_ERR_CONFIG_FILE);
        EXPECT_EQ(r.errors(), too_long(path, 1));
    }
    {
        // Lengths count UTF-8 bytes, also in a UTF-16 file: 8190 two-byte
        // characters make 16385 bytes in 8195 UTF-16 units.
        std::string value;
        for (int i = 0; i < 8190; ++i) value += "\xC3\xA4";
        std::string path = write("long16", utf16_bytes("\nlog=" + value + "\n", false));
        Reader r(path);
        EXPECT_EQ(r.parse(), FND_ERR_CONFIG_FILE);
        EXPECT_EQ(r.errors(), too_long(path, 2));
        // Dropping one two-byte character leaves 16383 bytes. That is read, and the big-endian
        // form shows that byte order plays no part.
        value.resize(value.size() - 2);
        Reader ok(write("ok16", utf16_bytes("\nlog=" + value + "\n", true)));
        EXPECT_EQ(ok.parse(), 0) << ok.errors();
    }
    {
        // A huge line fails as soon as it is known to be too long.
        std::string path = write("huge", "log=a\n\n" + std::string(4 << 20, 'x'));
        Reader r(path);
        EXPECT_EQ(r.parse(), FND_ERR_CONFIG_FILE);
        EXPECT_EQ(r.errors(), too_long(path, 3));
    }
}

TEST_F(CfgFileTest, LinesAcrossChunkBoundaries) {
    // Lines of every length from 5 to 300 bytes put line ends and the
    // characters of each value at every offset of the 1024- and 2048-byte
    // chunks, surrogate pairs included.
    std::string text;
    Args expected = {""};
    Args values;
    // For n = 40, the value is "40:", 3 a's (40 % 37), the emoji and é, 7 blanks (40 % 11) and
    // "z". The closing "z" keeps the blanks inside the value and out of the trimming.
    for (size_t n = 0; n < 300; ++n) {
        std::string value = std::to_string(n) + ":" + std::string(n % 37, 'a') +
                            "\xF0\x9F\x98\x80\xC3\xA9" + std::string(n % 11, ' ') + "z";
        text +=
            (n % 3 == 0 ? "add-var-pair = " : "add-var-pair=") + value + (n % 2 ? "\r\n" : "\n");
        if (n % 5 == 0) text += "# " + std::string(n, '#') + "\n";
        expected.push_back("--add-var-pair=" + value);
        values.push_back(value);
    }
    struct Case {
        const char *name;
        std::string bytes;
    };
    const Case cases[] = {
        {"utf8", text},
        {"utf16le", utf16_bytes(text, false)},
        {"utf16be", utf16_bytes(text, true)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(write(c.name, c.bytes));
        ASSERT_EQ(r.parse(), 0) << r.errors();
        EXPECT_EQ(r.args(), expected);
        StrArray *list = nullptr;
        ASSERT_TRUE(opt_get_list(&r.get()->parser, "add-var-pair", &list));
        EXPECT_EQ(strings(list), values);
    }
}

TEST_F(CfgFileTest, UnopenableAndUnreadableFiles) {
    {
        // A missing file gives the ENOENT status and the can't-open message.
        std::string path = dir_.file("missing.conf");
        Reader r(path);
        int rc = r.parse();
        EXPECT_TRUE(APR_STATUS_IS_ENOENT(rc)) << rc;
        EXPECT_EQ(r.errors(), "Can't open configuration file " + path + "\r\n");
    }
    {
        // A parent that is a regular file.
        std::string path = write("plain", "x") + "/dorvinax.conf";
        Reader r(path);
        int rc = r.parse();
        EXPECT_TRUE(APR_STATUS_IS_ENOTDIR(rc)) << rc;
        EXPECT_EQ(r.errors(), "Can't open configuration file " + path + "\r\n");
    }
    {
        // A directory is no configuration: that is reported, not skipped.
        Reader r(dir_.path());
        int rc = r.parse();
        // A directory opens but is refused with EACCES and the cannot-be-used text.
        EXPECT_EQ(rc, EACCES);
        EXPECT_EQ(r.errors().rfind("The configuration file " + dir_.path() +
                                       " cannot be used: it is not a regular file",
                                   0),
                  0u)
            << r.errors();
    }
    {
        // An empty path fails, and the message shows an empty name.
        Reader r("");
        EXPECT_NE(r.parse(), 0);
        EXPECT_EQ(r.errors(), "Can't open configuration file \r\n");
    }
}

// The file steers what root runs: one that somebody else may have written,
// or that is reached through a link or a second name, is not read at all;
// the text names the file, the one at fault and why. A directory that a
// group may write, or everybody with the sticky bit, still holds one.
TEST_F(CfgFileTest, FilesOthersCouldHaveWrittenAreNotRead) {
    // Only root can hand files to user 65534. Cases that need this are skipped otherwise.
    const bool root = geteuid() == 0;
    const std::string good = write("good.conf", "log-append\n");
    ASSERT_EQ(chmod(good.c_str(), 0644), 0);
    ASSERT_TRUE(dvx_test::make_dirs(dir_.file("open")));
    ASSERT_TRUE(dvx_test::make_dirs(dir_.file("sticky")));
    ASSERT_TRUE(dvx_test::make_dirs(dir_.file("group")));
    ASSERT_TRUE(dvx_test::make_dirs(dir_.file("theirs")));
    // A directory everybody may write is refused. With the sticky bit (01777), or writable only by
    // its group with setgid (02775), it is accepted.
    ASSERT_EQ(chmod(dir_.file("open").c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir_.file("sticky").c_str(), 01777), 0);
    ASSERT_EQ(chmod(dir_.file("group").c_str(), 02775), 0);
    for (const char *d : {"open", "sticky", "group", "theirs"}) {
        std::string file = write(std::string(d) + "/dorvinax.conf", "log-append\n");
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    }
    if (root) {
        ASSERT_EQ(chown(dir_.file("theirs").c_str(), 65534, 65534), 0);
    }
    write("everybody.conf", "log-append\n");
    ASSERT_EQ(chmod(dir_.file("everybody.conf").c_str(), 0666), 0);
    write("group.conf", "log-append\n");
    ASSERT_EQ(chmod(dir_.file("group.conf").c_str(), 0664), 0);
    write("other.conf", "log-append\n");
    if (root) {
        ASSERT_EQ(chown(dir_.file("other.conf").c_str(), 65534, 65534), 0);
    }
    // The hard link gives good.conf a second name, second.conf.
    ASSERT_EQ(link(good.c_str(), dir_.file("second.conf").c_str()), 0);
    const std::string target = write("target.conf", "log-append\n");
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    // A link owned by the running user is followed. The same link handed to 65534 is refused.
    ASSERT_EQ(symlink(target.c_str(), dir_.file("link.conf").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), dir_.file("their_link.conf").c_str()), 0);
    if (root) {
        ASSERT_EQ(lchown(dir_.file("their_link.conf").c_str(), 65534, 65534), 0);
    }
    // The FIFO is named like a configuration file but is not a regular file.
    ASSERT_EQ(mkfifo(dir_.file("fifo.conf").c_str(), 0600), 0);

    struct Case {
        std::string name;  // below the test directory
        std::string at;    // the one at fault; empty: read
        const char *why;
        bool needs_root;
    };
    const Case cases[] = {
        {"everybody.conf", "everybody.conf", "may be written by other users", false},
        {"group.conf", "group.conf", "may be written by other users", false},
        {"other.conf", "other.conf", "belongs to another user", true},
        {"second.conf", "second.conf", "has more than one name", false},
        {"their_link.conf", "their_link.conf", "is a symbolic link of user nobody (65534)", true},
        {"fifo.conf", "fifo.conf", "is not a regular file", false},
        {"open/dorvinax.conf", "open", "may be written by other users", false},
        {"theirs/dorvinax.conf", "theirs", "belongs to another user", true},
        {"sticky/dorvinax.conf", "", "", false},
        {"group/dorvinax.conf", "", "", false},
        // The administrator's own link leads to the file it names.
        {"link.conf", "", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Skips the case, printing why, so the rest of the table still runs.
        if (c.needs_root && !root) {
            std::printf("skipped %s: making a file of another user needs root\n", c.name.c_str());
            continue;
        }
        const std::string path = dir_.file(c.name);
        Reader r(path);
        int rc = r.parse();
        // An empty "at" means the file must be read and give its one argument.
        if (c.at.empty()) {
            EXPECT_EQ(rc, 0) << r.errors();
            EXPECT_EQ(r.args(), (Args{"", "--log-append"}));
            continue;
        }
        // Every refusal is EACCES and adds no argument.
        EXPECT_EQ(rc, EACCES) << r.errors();
        EXPECT_EQ(r.args(), Args{""});
        // The file is named once: "it" where the fault is its own.
        const std::string at = c.at == c.name ? "it" : dir_.file(c.at);
        // Only the start of the message is compared, so any text after the reason is left free.
        EXPECT_EQ(r.errors().rfind(
                      "The configuration file " + path + " cannot be used: " + at + " " + c.why, 0),
                  0u)
            << r.errors();
    }
    // Nothing was followed, emptied or changed.
    EXPECT_EQ(dvx_test::file_or_missing(good), "log-append\n");
}

TEST_F(CfgFileTest, HelpInTheFile) {
    // A flag marked OPT_HELP, set from the file, ends the parse with FND_ERR_HELP.
    const OptionRow table[] = {
        {OPT_KIND_FLAG, "h", "help", "Help", OPT_TYPE_NONE, OPT_HELP, nullptr},
        {OPT_KIND_END, nullptr, nullptr, nullptr, 0, 0, nullptr},
    };
    Reader r(write("help", "help\n"), table);
    EXPECT_EQ(r.parse(), FND_ERR_HELP);
}

TEST_F(CfgFileTest, SecondParseStartsAfresh) {
    Reader r(write("first", "log=a\nlog-append\n"));
    ASSERT_EQ(r.parse(), 0);
    ASSERT_EQ(r.args().size(), 3u);
    DynString second = dstr_new_cstr(write("second", "install-dir=d\n").c_str());
    // A new path, then a new parse: the arguments and set state of the first file are gone.
    ASSERT_EQ(cfg_parser_set_path(r.get(), second), 0);
    dstr_release(&second);
    ASSERT_EQ(r.parse(), 0);
    EXPECT_EQ(r.args(), (Args{"", "--install-dir=d"}));
    EXPECT_FALSE(opt_is_set(&r.get()->parser, "log"));
    // The option set by its long name is also found by its short name "i".
    EXPECT_TRUE(opt_is_set(&r.get()->parser, "i"));
    // A failure after a success leaves only its own message.
    DynString missing = dstr_new_cstr(dir_.file("gone").c_str());
    // The result is not checked; the parse that follows shows the failure.
    cfg_parser_set_path(r.get(), missing);
    dstr_release(&missing);
    EXPECT_NE(r.parse(), 0);
    // The error list holds only the new failure, with nothing carried over from the successful
    // parse.
    EXPECT_EQ(r.errors(), "Can't open configuration file " + dir_.file("gone") + "\r\n");
}

TEST_F(CfgFileTest, SavingUnknownKeys) {
    Reader r(write("unknown", "colour = blue\nlog=a\nshape\n"));
    // With save_unknown, unknown keys are collected with their values instead of failing the
    // parse. "shape" has no value and saves "".
    r.get()->save_unknown = 1;
    EXPECT_EQ(r.parse(), 0) << r.errors();
    EXPECT_EQ(r.args(), (Args{"", "--log=a"}));
    EXPECT_EQ(strings(r.get()->unknown_keys), (Args{"colour", "shape"}));
    EXPECT_EQ(strings(r.get()->unknown_values), (Args{"blue", ""}));
}

// Lines are counted across CR LF and LF ends and comments: an error names
// the line it is on.
TEST_F(CfgFileTest, LinesAreCountedAcrossLineEndsAndComments) {
    Reader r(write("lines.conf", "log=a\r\n# c\nlog-append\nnope\n"));
    EXPECT_NE(r.parse(), 0);
    EXPECT_EQ(r.args(), (Args{"", "--log=a", "--log-append"}));
    EXPECT_EQ(r.errors(), at_line(str(r.get()->path), 4, unknown("nope")));
}

TEST_F(CfgFileTest, FindConfigKey) {
    Reader r(write("unused", ""));
    DynString key = dstr_new_cstr("Log-Append");
    int64_t index = 99;
    uint8_t not_found = 9;
    // The key is found without regard to case, at the same index as "log-append" in the empty
    // section. not_found is cleared from its start value of 9.
    EXPECT_EQ(opt_find_config_key(&r.get()->parser, key, &index, &not_found, nullptr), 0);
    EXPECT_EQ(not_found, 0);
    EXPECT_EQ(index, opt_find_long(&r.get()->parser, "log-append", ""));
    // With long options switched off, nothing is found: the index is -1 and not_found is 1. A null
    // parser gives 22.
    r.get()->parser.long_options = 0;
    EXPECT_EQ(opt_find_config_key(&r.get()->parser, key, &index, &not_found, nullptr), 0);
    EXPECT_EQ(not_found, 1);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(opt_find_config_key(nullptr, key, &index, &not_found, nullptr), 22);
    dstr_release(&key);
}

TEST_F(CfgFileTest, OperationTableIsComplete) {
    Reader r(write("unused", ""));
    OptionParser *p = &r.get()->parser;
    ASSERT_NE(p->ops, nullptr);
    // The cast relies on the reader's table starting with the base operations, which the parser
    // holds.
    auto *ops = reinterpret_cast<const ConfigFileParserOps *>(p->ops);
    ASSERT_NE(ops->base.destroy, nullptr);
    ASSERT_NE(ops->base.parse, nullptr);
    EXPECT_STREQ(ops->arg_prefix, "--");
    EXPECT_STREQ(ops->blanks, " \t");
    EXPECT_STREQ(ops->msg_error, "Error parsing the configuration file '%s'.");
    EXPECT_STREQ(ops->msg_error_at_line, "Error parsing the configuration file '%s' at line '%i'.");
    EXPECT_STREQ(ops->msg_line_too_long,
                 "Error parsing the configuration file '%s'. Line '%d' too long.");
    EXPECT_STREQ(ops->msg_cannot_save,
                 "No more options can be saved from the configuration file '%s' (line '%d')");
    EXPECT_STREQ(ops->msg_cannot_open, "Can't open configuration file %s");
    ASSERT_NE(ops->msg_refused, nullptr);
    EXPECT_EQ(
        std::string(ops->msg_refused).rfind("The configuration file %s cannot be used: %s %s.", 0),
        0u);
    // The reader's parser is set up with exactly these two flags.
    EXPECT_EQ(p->flags, OPTP_CRLF | OPTP_PAGER);
    // The first argument stands where the program path stands.
    EXPECT_EQ(r.args(), Args{""});
    // Parsing through the table reads the file.
    EXPECT_EQ(p->ops->parse(p), 0);
}

TEST(CfgFileLifetime, DestroyThroughTheOptionParser) {
    // The record is allocated with mem_alloc, since heap_owned lets the generic destroy free it.
    auto *r = static_cast<ConfigFileParser *>(mem_alloc(sizeof(ConfigFileParser)));
    ASSERT_NE(r, nullptr);
    DynString path = dstr_new_cstr("x.conf");
    ASSERT_EQ(cfg_parser_init(r, path), 0);
    dstr_release(&path);
    ASSERT_EQ(opt_parser_load_table(&r->parser, kConfigTable), 0);
    // With heap_owned set, opt_parser_destroy also frees the record, so the test must not free r
    // itself.
    r->parser.heap_owned = 1;
    // The generic destroy reaches the reader's own and frees the whole record.
    opt_parser_destroy(&r->parser);
}

// The command line and the file keep their values apart, so a query by
// sources (1 command line, 2 file, 3 both) can let the command line win.
TEST_F(CfgFileTest, CommandLineAndFileSideBySide) {
    opt_test::Parser cmd(kConfigTable);
    ASSERT_EQ(cmd.parse({"--log=cmd.log"}), 0);
    Reader file(write("both", "log=file.log\nlog-file-size=9\n"));
    ASSERT_EQ(file.parse(), 0);

    // The file is asked first and the command line second, so with both bits set the command
    // line's value overwrites the file's.
    auto query = [&](const char *name, int sources) {
        std::string found = "<absent>";
        DynString s = dstr_empty_block;
        if ((sources & 2) && opt_get_string(&file.get()->parser, name, &s)) found = str(s);
        if ((sources & 1) && opt_get_string(cmd.get(), name, &s)) found = str(s);
        dstr_release(&s);
        return found;
    };
    EXPECT_EQ(query("log", 3), "cmd.log");
    EXPECT_EQ(query("log", 2), "file.log");
    EXPECT_EQ(query("log", 1), "cmd.log");
    // "log-file-size" was set only in the file, so the command line alone has nothing for it.
    EXPECT_EQ(query("log-file-size", 1), "<absent>");
    EXPECT_NE(query("log-file-size", 3), "<absent>");
}

}  // namespace
