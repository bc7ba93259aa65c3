// Tests of the command-line parser: loading tables, every value type and check, the
// messages, mandatory options and parameters, lookups and queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/status.h"
#include "options/options.h"
#include "options/options_int.h"
#include "tests/unit/options/opt_test_util.h"

namespace {

using opt_test::Parser;
using opt_test::str;
using opt_test::strings;

// The table most tests parse against. It holds one usage text row, flags including a help flag,
// and string, int, list, int64, uint64 and bool value options. It also holds a hidden
// 'config-file' row beside 'config'. Rows with no short name can only be written with the long
// '--' form. The END row closes the table.
const OptionRow kTable[] = {
    {OPT_KIND_TEXT, nullptr, nullptr, "\nCommand Line :", OPT_TYPE_NONE, 0, nullptr},
    {OPT_KIND_VALUE, "c", "config", "Configuration file", OPT_TYPE_STRING, 0, nullptr},
    {OPT_KIND_VALUE, nullptr, "config-file", "Configuration file (compat)", OPT_TYPE_STRING,
     OPT_HIDDEN, nullptr},
    {OPT_KIND_FLAG, nullptr, "no-config", "No configuration file", OPT_TYPE_NONE, 0, nullptr},
    {OPT_KIND_FLAG, "q", "quiet", "Quiet", OPT_TYPE_NONE, 0, nullptr},
    {OPT_KIND_FLAG, "h", "help", "Help", OPT_TYPE_NONE, OPT_HELP, nullptr},
    {OPT_KIND_VALUE, "l", "log", "Log file", OPT_TYPE_STRING, 0, nullptr},
    {OPT_KIND_VALUE, nullptr, "log-file-size", "Log file size", OPT_TYPE_INT, 0, nullptr},
    {OPT_KIND_VALUE, nullptr, "add-var-pair", "Variables", OPT_TYPE_LIST, 0, nullptr},
    {OPT_KIND_VALUE, nullptr, "big", "Big", OPT_TYPE_INT64, 0, nullptr},
    {OPT_KIND_VALUE, nullptr, "size", "Size", OPT_TYPE_UINT64, 0, nullptr},
    {OPT_KIND_VALUE, nullptr, "switch", "Switch", OPT_TYPE_BOOL, 0, nullptr},
    {OPT_KIND_END, nullptr, nullptr, nullptr, 0, 0, nullptr},
};

// One command line, given without the program path, with the return code and the exact error text
// it must produce. The text includes the "\r\n" that the parser's default flags put after each
// message.
struct ParseCase {
    std::vector<std::string> args;
    int rc;
    std::string errors;
};

// Each row fixes one behaviour at once: the code and the full message text. Help alone yields
// FND_ERR_HELP with no text, but any other error turns the result into FND_ERR_COMMAND_LINE. Names
// are echoed as typed, so 'LOG-File-Size' keeps its case. kTable has no parameter rows, so any
// positional argument, even '-' or anything after '--', is unexpected.
TEST(OptParser, ResultsAndMessages) {
    const std::vector<ParseCase> cases = {
        {{}, 0, ""},
        {{"--quiet", "-c", "x.conf", "/l", "upd.log", "--log-file-size=7"}, 0, ""},
        {{"--log="}, FND_ERR_COMMAND_LINE, "Option 'log' requires a value.\r\n"},
        // A long option's value is never the next argument: the message says
        // how to write it.
        {{"--log"},
         FND_ERR_COMMAND_LINE,
         "Option 'log' requires a value.\r\nWrite the value after an equals sign: "
         "--log=VALUE.\r\n"},
        // A value in the next argument is not a long option's value.
        {{"--log", "x.log"},
         FND_ERR_COMMAND_LINE,
         "Option 'log' requires a value.\r\nWrite the value after an equals sign: "
         "--log=VALUE.\r\n"},
        {{"--add-var-pair="}, FND_ERR_COMMAND_LINE, "Option 'add-var-pair' requires a value.\r\n"},
        {{"--log-file-size=12x"},
         FND_ERR_COMMAND_LINE,
         "'12x' is not a correct numeric value for option 'log-file-size'.\r\n"},
        {{"--log-file-size=2147483647"},
         FND_ERR_COMMAND_LINE,
         "'2147483647' is not a correct numeric value for option 'log-file-size'.\r\n"},
        {{"--log-file-size=-2147483648"},
         FND_ERR_COMMAND_LINE,
         "'-2147483648' is not a correct numeric value for option 'log-file-size'.\r\n"},
        {{"--log-file-size="},
         FND_ERR_COMMAND_LINE,
         "'' is not a correct numeric value for option 'log-file-size'.\r\n"},
        {{"--LOG-File-Size=1 2"},
         FND_ERR_COMMAND_LINE,
         "'1 2' is not a correct numeric value for option 'LOG-File-Size'.\r\n"},
        {{"--switch=2"},
         FND_ERR_COMMAND_LINE,
         "'2' is not a correct numeric value for option 'switch'.\r\n"},
        {{"--size=-1"},
         FND_ERR_COMMAND_LINE,
         "'-1' is not a correct numeric value for option 'size'.\r\n"},
        {{"--big=9223372036854775808"},
         FND_ERR_COMMAND_LINE,
         "'9223372036854775808' is not a correct numeric value for option 'big'.\r\n"},
        {{"--help"}, FND_ERR_HELP, ""},
        {{"-h", "--quiet"}, FND_ERR_HELP, ""},
        {{"--help", "--nonsense"}, FND_ERR_COMMAND_LINE, "Unknown long option 'nonsense'.\r\n"},
        // An unknown option ends parsing: the bad value after it is never seen.
        {{"--nonsense=1", "--log="}, FND_ERR_COMMAND_LINE, "Unknown long option 'nonsense'.\r\n"},
        {{"-z"}, FND_ERR_COMMAND_LINE, "Unknown option 'z'.\r\n"},
        {{"/z"}, FND_ERR_COMMAND_LINE, "Unknown option 'z'.\r\n"},
        {{"-help"}, FND_ERR_COMMAND_LINE, "Invalid option '-help'.\r\n"},
        // Echoed as written, prefix included.
        {{"/help"}, FND_ERR_COMMAND_LINE, "Invalid option '/help'.\r\n"},
        {{"/c=site.conf"}, FND_ERR_COMMAND_LINE, "Invalid option '/c=site.conf'.\r\n"},
        // Attached short values and separators are refused by the length rule.
        {{"-lx.log"}, FND_ERR_COMMAND_LINE, "Invalid option '-lx.log'.\r\n"},
        {{"-l:x.log"}, FND_ERR_COMMAND_LINE, "Invalid option '-l:x.log'.\r\n"},
        {{"--", "--quiet"}, FND_ERR_COMMAND_LINE, "Unexpected parameter '--quiet'.\r\n"},
        {{"stray"}, FND_ERR_COMMAND_LINE, "Unexpected parameter 'stray'.\r\n"},
        {{"-"}, FND_ERR_COMMAND_LINE, "Unexpected parameter '-'.\r\n"},
        // Two errors that do not end parsing, each on its own line.
        {{"--=x", "--quiet=1"},
         FND_ERR_COMMAND_LINE,
         "Invalid option '--=x'.\r\nOption 'quiet' does not require a value.\r\n"},
        {{"--quiet=1", "--help"},
         FND_ERR_COMMAND_LINE,
         "Option 'quiet' does not require a value.\r\n"},
        // User text with format directives is copied, never interpreted.
        {{"--%s%n%d"}, FND_ERR_COMMAND_LINE, "Unknown long option '%s%n%d'.\r\n"},
        {{"-l"}, FND_ERR_COMMAND_LINE, "Option 'l' requires a value.\r\n"},
    };
    // A fresh Parser per case, so values and messages from one case cannot carry over into the
    // next.
    for (const auto &c : cases) {
        std::string shown;
        // Brackets mark each argument's bounds, so "--log" followed by "x.log" shows as
        // "[--log][x.log]" and an empty case as an empty trace.
        for (const auto &a : c.args) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        Parser p(kTable);
        EXPECT_EQ(p.parse(c.args), c.rc);
        EXPECT_EQ(p.errors(), c.errors);
    }
}

// Numbers may carry surrounding blanks and a '+' sign, and int64 reaches its minimum exactly. List
// values keep their order and any '%'. A string value is everything after the first '=', so
// "--config=a=b" stores "a=b".
TEST(OptParser, ValuesOfEveryType) {
    Parser p(kTable);
    ASSERT_EQ(p.parse({"--log-file-size= 42", "--big=-9223372036854775808", "--size=+18",
                       "--switch= 1 ", "--add-var-pair=A=1", "--add-var-pair=B=%X%",
                       "--log=first.log", "--log=C:\\logs\\x.log", "--config=a=b"}),
              0);
    OptionParser *op = p.get();
    int32_t n = 0;
    EXPECT_TRUE(opt_get_int(op, "log-file-size", &n));
    EXPECT_EQ(n, 42);
    // Reads a record's fields directly, found by long name with an empty section. It expects the
    // name to be in the table.
    auto rec = [&](const char *name) {
        return static_cast<OptionRecord *>(arr_get(op->options, opt_find_long(op, name, "")));
    };
    EXPECT_EQ(rec("big")->int64_value, INT64_MIN);
    // The unsigned 64-bit option is also read back through int64_value.
    EXPECT_EQ(rec("size")->int64_value, 18);
    EXPECT_EQ(rec("switch")->bool_value, 1);
    StrArray *list = nullptr;
    ASSERT_TRUE(opt_get_list(op, "add-var-pair", &list));
    EXPECT_EQ(strings(list), (std::vector<std::string>{"A=1", "B=%X%"}));
    // A later occurrence replaces the earlier one; backslashes stay as typed.
    EXPECT_EQ(p.string_value("log"), "C:\\logs\\x.log");
    // The short name reaches the same record as "log".
    EXPECT_EQ(p.string_value("l"), "C:\\logs\\x.log");
    EXPECT_EQ(p.string_value("config"), "a=b");
    EXPECT_FALSE(opt_is_set(op, "quiet"));
    // Setting "config" leaves the hidden alias row unset, since it is a separate record.
    EXPECT_EQ(p.string_value("config-file"), "<unset>");
}

// By these cases the accepted int range is -2147483647 to 2147483646: both 32-bit extremes are
// refused. Tabs, CR and LF around the digits are trimmed. Hex, a blank between sign and digits,
// and values too big even for 64 bits are refused.
TEST(OptParser, Int32Bounds) {
    struct Case {
        const char *value;
        bool ok;
        int32_t n;
    };
    const Case cases[] = {
        {"2147483646", true, 2147483646},
        {"-2147483647", true, -2147483647},
        {"2147483647", false, 0},
        {"-2147483648", false, 0},
        {" \t+5\r\n", true, 5},
        {"0x10", false, 0},
        {"- 5", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        Parser p(kTable);
        int rc = p.parse({std::string("--log-file-size=") + c.value});
        EXPECT_EQ(rc, c.ok ? 0 : FND_ERR_COMMAND_LINE);
        // Starts at -1, so a success that never wrote the output would show up as a mismatch.
        int32_t n = -1;
        EXPECT_EQ(opt_get_int(p.get(), "log-file-size", &n), c.ok);
        if (c.ok) {
            EXPECT_EQ(n, c.n);
        }
    }
}

// The number reader covers the whole int64 range, and "-0" reads as 0. Any whitespace, including
// \v and \f, may surround the digits. It refuses empty or blank text, a lone sign, a doubled sign,
// an exponent and a blank inside the digits.
TEST(OptParser, ReadNumber) {
    struct Case {
        const char *text;
        bool ok;
        int64_t value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"-0", true, 0},
        {"  12  ", true, 12},
        {"\v-3\f", true, -3},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"+", false, 0},
        {"1e3", false, 0},
        {"12 3", false, 0},
        {"++1", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A sentinel: only successful reads are compared, so 77 marks an untouched output.
        int64_t v = 77;
        EXPECT_EQ(opt_read_number(c.text, &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

// A short value option takes the next argument as its value even when that argument looks like an
// option. This differs from long options, which never take the next argument.
TEST(OptParser, ShortValueTakesTheNextArgumentWhateverItIs) {
    Parser p(kTable);
    EXPECT_EQ(p.parse({"-l", "-q"}), 0);
    EXPECT_EQ(p.string_value("log"), "-q");
    EXPECT_FALSE(opt_is_set(p.get(), "quiet"));

    Parser slash(kTable);
    // "--help" is consumed as the value of /l, so help is never requested and the parse returns 0.
    EXPECT_EQ(slash.parse({"/l", "--help"}), 0);
    EXPECT_EQ(slash.string_value("l"), "--help");
}

// By default both long and short names match without regard to case, in parsing and in opt_is_set.
// The checks accept either name form.
TEST(OptParser, NamesIgnoreCaseUnlessCaseSensitive) {
    Parser p(kTable);
    EXPECT_EQ(p.parse({"--QUIET", "-C", "x.conf"}), 0);
    EXPECT_TRUE(opt_is_set(p.get(), "quiet"));
    EXPECT_TRUE(opt_is_set(p.get(), "Q"));
    EXPECT_EQ(p.string_value("CONFIG"), "x.conf");

    Parser strict(kTable);
    // The flag is set before parsing, so it governs how the arguments are matched.
    strict.get()->flags |= OPTP_CASE_SENSITIVE;
    EXPECT_EQ(strict.parse({"--QUIET"}), FND_ERR_COMMAND_LINE);
    EXPECT_EQ(strict.errors(), "Unknown long option 'QUIET'.\r\n");
    Parser strict_short(kTable);
    strict_short.get()->flags |= OPTP_CASE_SENSITIVE;
    EXPECT_EQ(strict_short.parse({"-Q"}), FND_ERR_COMMAND_LINE);
    EXPECT_EQ(strict_short.errors(), "Unknown option 'Q'.\r\n");
    // The case-sensitive flag also governs queries, so "Quiet" finds nothing.
    EXPECT_FALSE(opt_is_set(strict_short.get(), "Quiet"));
}

// Setting the alias fills only the alias's record; the option it mirrors stays unset.
TEST(OptParser, AliasesAreRecordsOfTheirOwn) {
    Parser p(kTable);
    EXPECT_EQ(p.parse({"--config-file=b.conf"}), 0);
    EXPECT_EQ(p.string_value("config-file"), "b.conf");
    EXPECT_EQ(p.string_value("config"), "<unset>");
}

TEST(OptParser, WithoutCrLfMessagesRunTogether) {
    // Clearing OPTP_CRLF at construction leaves messages joined with no separator at all.
    Parser p(kTable, OPTP_CRLF);
    EXPECT_EQ(p.parse({"--=x", "--quiet=1"}), FND_ERR_COMMAND_LINE);
    EXPECT_EQ(p.errors(), "Invalid option '--=x'.Option 'quiet' does not require a value.");
}

TEST(OptParser, LongOptionsSwitchedOff) {
    Parser p(kTable);
    // With long options off, "--quiet=1" is reported as an unknown option and its name is shown as
    // '--quiet'.
    p.get()->long_options = 0;
    EXPECT_EQ(p.parse({"--quiet=1", "-q"}), FND_ERR_COMMAND_LINE);
    EXPECT_EQ(p.errors(), "Unknown option '--quiet'.\r\n");
}

TEST(OptParser, IgnoreUnknownPassesOverUnknownOptions) {
    Parser p(kTable);
    // Unknown long and short options are skipped without a message, and later known options are
    // still applied.
    p.get()->ignore_unknown = 1;
    EXPECT_EQ(p.parse({"--nonsense=1", "-z", "--quiet"}), 0);
    EXPECT_EQ(p.errors(), "");
    EXPECT_TRUE(opt_is_set(p.get(), "quiet"));
}

// Two mandatory value options, one with a short name only. The messages name an option by its long
// name when it has one, otherwise by its short name.
const OptionRow kMandatory[] = {
    {OPT_KIND_VALUE, "i", "install-dir", "Install dir", OPT_TYPE_STRING, OPT_MANDATORY, nullptr},
    {OPT_KIND_VALUE, "x", nullptr, "Short only", OPT_TYPE_INT, OPT_MANDATORY, nullptr},
    {OPT_KIND_VALUE, "l", "log", "Log", OPT_TYPE_STRING, 0, nullptr},
    {OPT_KIND_FLAG, "h", "help", "Help", OPT_TYPE_NONE, OPT_HELP, nullptr},
    {OPT_KIND_END, nullptr, nullptr, nullptr, 0, 0, nullptr},
};

// The final mandatory checks run after a trailing "-l" with no value and after a help request.
// They do not run when an unknown option ends the parse.
TEST(OptParser, MandatoryOptions) {
    const std::vector<ParseCase> cases = {
        {{"-i", "d", "-x", "1"}, 0, ""},
        {{},
         FND_ERR_COMMAND_LINE,
         "The value for the option 'install-dir' must be specified.\r\n"
         "The value for the option 'x' must be specified.\r\n"},
        // A short value option at the end still lets the final checks run.
        {{"-x", "1", "-l"},
         FND_ERR_COMMAND_LINE,
         "Option 'l' requires a value.\r\n"
         "The value for the option 'install-dir' must be specified.\r\n"},
        // Help does not excuse a missing mandatory option.
        {{"--help"},
         FND_ERR_COMMAND_LINE,
         "The value for the option 'install-dir' must be specified.\r\n"
         "The value for the option 'x' must be specified.\r\n"},
        // Parsing that ended early skips the final checks.
        {{"--bogus"}, FND_ERR_COMMAND_LINE, "Unknown long option 'bogus'.\r\n"},
    };
    for (const auto &c : cases) {
        // The argument count is the trace label for each case.
        SCOPED_TRACE(c.args.size());
        Parser p(kMandatory);
        EXPECT_EQ(p.parse(c.args), c.rc);
        EXPECT_EQ(p.errors(), c.errors);
    }
    Parser short_names(kMandatory);
    short_names.get()->long_options = 0;
    // With long options off, the missing option is named by its short name 'i', even though the
    // row also has a long name.
    EXPECT_EQ(short_names.parse({"-x", "3"}), FND_ERR_COMMAND_LINE);
    EXPECT_EQ(short_names.errors(), "The value for the option 'i' must be specified.\r\n");
}

// One required, one OPT_OPTIONAL and one OPT_REPEATING parameter, plus a flag that may appear
// among them.
const OptionRow kParams[] = {
    {OPT_KIND_FLAG, "q", "quiet", "Quiet", OPT_TYPE_NONE, 0, nullptr},
    {OPT_KIND_PARAM, nullptr, nullptr, "source", OPT_TYPE_STRING, 0, nullptr},
    {OPT_KIND_PARAM, nullptr, nullptr, "target", OPT_TYPE_STRING, OPT_OPTIONAL, nullptr},
    {OPT_KIND_PARAM, nullptr, nullptr, "files", OPT_TYPE_STRING, OPT_REPEATING, nullptr},
    {OPT_KIND_END, nullptr, nullptr, nullptr, 0, 0, nullptr},
};

// Without arguments only the required and repeating parameters are reported, not the optional one.
// Options may sit between parameters and are not collected. After "--" every argument is a
// parameter, including "-q" and a second "--".
TEST(OptParser, PositionalParameters) {
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string errors;
        std::vector<std::string> values;
    };
    const std::vector<Case> cases = {
        {{},
         FND_ERR_COMMAND_LINE,
         "The required parameter 'source' was not specified.\r\n"
         "The required parameter 'files' was not specified.\r\n",
         {}},
        {{"a", "b"},
         FND_ERR_COMMAND_LINE,
         "The required parameter 'files' was not specified.\r\n",
         {"a", "b"}},
        {{"a", "b", "c", "-q", "d"}, 0, "", {"a", "b", "c", "d"}},
        {{"a", "b", "c", "--", "-q", "--"}, 0, "", {"a", "b", "c", "-q", "--"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.size());
        Parser p(kParams);
        EXPECT_EQ(p.parse(c.args), c.rc);
        EXPECT_EQ(p.errors(), c.errors);
        // param_values holds every parameter string in the order given, not split per parameter.
        EXPECT_EQ(strings(p.get()->param_values), c.values);
    }
}

// The rows with kind 7 and type 9 are refused, and the load reports 22. The rows around them still
// load.
TEST(OptParser, LoadTable) {
    const OptionRow bad[] = {
        {OPT_KIND_FLAG, "a", "alpha", "A", OPT_TYPE_NONE, 0, nullptr},
        {7, "b", "beta", "B", OPT_TYPE_NONE, 0, nullptr},
        {OPT_KIND_VALUE, "c", "gamma", "C", 9, 0, nullptr},
        {OPT_KIND_VALUE, "d", "delta", "D", OPT_TYPE_STRING, 0, nullptr},
        {OPT_KIND_END, nullptr, nullptr, nullptr, 0, 0, nullptr},
    };
    // A bare OptionParser is used because Parser's constructor expects a load to return 0.
    OptionParser p{};
    ASSERT_EQ(opt_parser_init(&p), 0);
    EXPECT_EQ(opt_parser_load_table(&p, bad), 22);
    // Every other row is still loaded.
    EXPECT_EQ(arr_count(p.options), 2u);
    // "delta" lands at index 1, so refused rows leave no gap in the record list.
    EXPECT_EQ(opt_find_long(&p, "delta", ""), 1);
    // Tables load one after another into the same parser.
    EXPECT_EQ(opt_parser_load_table(&p, kTable), 0);
    // A second table is appended after the first two records. A null section is accepted by the
    // long-name lookup.
    EXPECT_GE(opt_find_long(&p, "quiet", nullptr), 2);
    opt_parser_destroy(&p);

    OptionRecord *r = nullptr;
    // These arguments are refused with 22, and the output pointer is left null.
    EXPECT_EQ(opt_record_new(&r, OPT_KIND_VALUE, "x", "y", "z", nullptr, 7, 0), 22);
    EXPECT_EQ(r, nullptr);
}

// A new parser accepts both '/' and '-' as option prefixes, has long options on, and its ops table
// points at the parser's own parse and destroy.
TEST(OptParser, Defaults) {
    OptionParser p{};
    ASSERT_EQ(opt_parser_init(&p), 0);
    EXPECT_EQ(str(p.prefixes), "/-");
    EXPECT_EQ(p.long_options, 1);
    // Clearing OPTP_PAGER below leaves exactly OPTP_CRLF, so the default word 3 is those two bits
    // together.
    EXPECT_EQ(p.flags, 3u);
    EXPECT_EQ(p.ops->parse, opt_parser_parse);
    EXPECT_EQ(p.ops->destroy, opt_parser_destroy);
    opt_parser_clear_flags(&p, OPTP_PAGER);
    EXPECT_EQ(p.flags, OPTP_CRLF);
    opt_parser_destroy(&p);
}

TEST(OptParser, Lookups) {
    const OptionRow sections[] = {
        {OPT_KIND_VALUE, "p", "proxy", "Proxy", OPT_TYPE_STRING, 0, "net"},
        {OPT_KIND_VALUE, nullptr, "proxy", "Proxy", OPT_TYPE_STRING, 0, "other"},
        {OPT_KIND_TEXT, nullptr, nullptr, "heading", OPT_TYPE_NONE, 0, nullptr},
        {OPT_KIND_END, nullptr, nullptr, nullptr, 0, 0, nullptr},
    };
    Parser p(sections);
    OptionParser *op = p.get();
    // Short lookup ignores case, and an empty or null name finds nothing.
    EXPECT_EQ(opt_find_short(op, "P"), 0);
    EXPECT_EQ(opt_find_short(op, ""), -1);
    EXPECT_EQ(opt_find_short(op, nullptr), -1);
    EXPECT_EQ(opt_find_long(op, "", "net"), -1);
    // Sections are ignored unless OPTP_MATCH_SECTION is set, so the first "proxy" row wins.
    EXPECT_EQ(opt_find_long(op, "PROXY", "other"), 0);  // sections not compared by default
    op->flags |= OPTP_MATCH_SECTION;
    EXPECT_EQ(opt_find_long(op, "proxy", "other"), 1);
    // With section matching on, section names also compare without regard to case. An empty
    // section matches neither row here.
    EXPECT_EQ(opt_find_long(op, "proxy", "NET"), 0);
    EXPECT_EQ(opt_find_long(op, "proxy", ""), -1);
    EXPECT_TRUE(opt_section_exists(op, "net"));
    EXPECT_FALSE(opt_section_exists(op, "General"));
    // A usage text line is never an option.
    EXPECT_EQ(opt_find_long(op, "heading", ""), -1);
}

// Lookups find the first record that bears a name however the record list
// came about: loaded, added to, or changed behind the parser's back.
TEST(OptParser, LookupsFollowTheRecordList) {
    // The third row differs from the first only by case. Which one a lookup finds depends on
    // OPTP_CASE_SENSITIVE.
    const OptionRow rows[] = {
        {OPT_KIND_FLAG, "a", "alpha", "A", OPT_TYPE_NONE, 0, nullptr},
        {OPT_KIND_VALUE, "b", "beta", "B", OPT_TYPE_STRING, 0, nullptr},
        {OPT_KIND_FLAG, "A", "ALPHA", "second alpha", OPT_TYPE_NONE, 0, nullptr},
        {OPT_KIND_END, nullptr, nullptr, nullptr, 0, 0, nullptr},
    };
    Parser p(rows);
    OptionParser *op = p.get();
    struct Case {
        const char *name;
        int64_t short_index, long_index;
    };
    // Runs both lookups for each name. Each returns the index of the first match or -1.
    auto check = [&](const std::vector<Case> &cases, const char *when) {
        for (const Case &c : cases) {
            EXPECT_EQ(opt_find_short(op, c.name), c.short_index) << when << ": " << c.name;
            EXPECT_EQ(opt_find_long(op, c.name, ""), c.long_index) << when << ": " << c.name;
        }
    };
    // Without regard to case, "A" and "Alpha" stop at row 0 before reaching row 2.
    check({{"a", 0, -1}, {"A", 0, -1}, {"Alpha", -1, 0}, {"beta", -1, 1}, {"gamma", -1, -1}},
          "loaded");
    op->flags |= OPTP_CASE_SENSITIVE;
    // Case-sensitive, "A" and "ALPHA" reach row 2, and "Alpha" matches no row.
    check({{"A", 2, -1}, {"ALPHA", -1, 2}, {"Alpha", -1, -1}}, "case-sensitive");
    op->flags &= ~OPTP_CASE_SENSITIVE;

    // An added flag is appended at the end, index 3.
    ASSERT_EQ(opt_parser_add_flag(op, "g", "gamma", "G", nullptr, 0), 0);
    check({{"g", 3, -1}, {"GAMMA", -1, 3}}, "added");

    // Removing row 0 shifts every index down by one. Lookups follow the list as it now stands, so
    // "a" finds the former row 2 at index 1.
    arr_remove_at(op->options, 0);
    check({{"a", 1, -1}, {"alpha", -1, 1}, {"beta", -1, 0}, {"gamma", -1, 2}}, "removed");

    // After clearing and refilling, only the new rows are found. "a" now matches nothing, since
    // the new short names are x, y, z and w.
    arr_clear(op->options);
    ASSERT_EQ(opt_parser_add_flag(op, "x", "beta", "X", nullptr, 0), 0);
    ASSERT_EQ(opt_parser_add_flag(op, "y", "alpha", "Y", nullptr, 0), 0);
    ASSERT_EQ(opt_parser_add_flag(op, "z", "zeta", "Z", nullptr, 0), 0);
    ASSERT_EQ(opt_parser_add_flag(op, "w", "omega", "W", nullptr, 0), 0);
    check({{"a", -1, -1}, {"alpha", -1, 1}, {"beta", -1, 0}, {"gamma", -1, -1}, {"w", 3, -1}},
          "refilled");
}

// Resetting clears each record's set state and value. The list record keeps an empty list rather
// than none.
TEST(OptParser, ResetAndReparse) {
    Parser p(kTable);
    ASSERT_EQ(p.parse({"--log=a", "--add-var-pair=x", "-q", "--log-file-size=5"}), 0);
    opt_parser_reset_values(p.get());
    EXPECT_FALSE(opt_is_set(p.get(), "log"));
    EXPECT_FALSE(opt_is_set(p.get(), "quiet"));
    int32_t n = 0;
    EXPECT_FALSE(opt_get_int(p.get(), "log-file-size", &n));
    StrArray *list = nullptr;
    EXPECT_FALSE(opt_get_list(p.get(), "add-var-pair", &list));
    auto *rec = static_cast<OptionRecord *>(
        arr_get(p.get()->options, opt_find_long(p.get(), "add-var-pair", "")));
    EXPECT_EQ(arr_count(rec->list_value), 0u);

    // A second parse starts from nothing: no values and no messages left over.
    ASSERT_EQ(opt_parser_parse(p.get()), 0);
    // The stored arguments are parsed again, and the list holds "x" once, not twice.
    ASSERT_TRUE(opt_get_list(p.get(), "add-var-pair", &list));
    EXPECT_EQ(strings(list), std::vector<std::string>{"x"});
}

TEST(OptParser, RecordCopyKeepsNamesAndValues) {
    Parser p(kTable);
    ASSERT_EQ(p.parse({"--add-var-pair=A=1", "--add-var-pair=B=2", "--log=l.log"}), 0);
    // An owning array whose copy and destroy callbacks are the record functions. arr_assign fills
    // it with copies of every record.
    DynArray *copy = arr_new(ARR_OWNING, opt_record_copy, opt_record_destroy, nullptr);
    ASSERT_NE(copy, nullptr);
    ASSERT_TRUE(arr_assign(copy, p.get()->options));
    ASSERT_EQ(arr_count(copy), arr_count(p.get()->options));
    size_t index = static_cast<size_t>(opt_find_long(p.get(), "add-var-pair", ""));
    auto *r = static_cast<OptionRecord *>(arr_get(copy, index));
    EXPECT_EQ(str(r->long_name), "add-var-pair");
    EXPECT_EQ(r->is_set, 1);
    EXPECT_EQ(strings(r->list_value), (std::vector<std::string>{"A=1", "B=2"}));
    // The copied list is a separate array with the same strings.
    EXPECT_NE(r->list_value,
              static_cast<OptionRecord *>(arr_get(p.get()->options, index))->list_value);
    arr_destroy(copy);
}

// With CRLF on, appending text ends it with a line break and end_line adds another, so "first"
// becomes "first\r\n\r\n". Appending empty text adds nothing. With CRLF cleared, neither call adds
// a break. A null parser gets 22.
TEST(OptParser, ErrorTextHelpers) {
    Parser p(kTable);
    OptionParser *op = p.get();
    EXPECT_EQ(opt_errors_append(op, ""), 0);
    EXPECT_EQ(p.errors(), "");  // nothing to end yet
    EXPECT_EQ(opt_errors_append(op, "first"), 0);
    EXPECT_EQ(opt_errors_end_line(op), 0);
    EXPECT_EQ(p.errors(), "first\r\n\r\n");
    opt_parser_clear_flags(op, OPTP_CRLF);
    EXPECT_EQ(opt_errors_append(op, "second"), 0);
    EXPECT_EQ(opt_errors_end_line(op), 0);
    EXPECT_EQ(p.errors(), "first\r\n\r\nsecond");
    EXPECT_EQ(opt_errors_append(nullptr, "x"), 22);
}

TEST(OptParser, PrintErrorsHandsTheTextOverVerbatim) {
    Parser p(kTable);
    // The capture buffer is static and shared by every test, so it is emptied first.
    opt_test::captured().clear();
    opt_parser_print_errors(p.get(), opt_test::capture);
    EXPECT_EQ(opt_test::captured(), "");  // nothing to print

    // "%n%s" is accepted as a log value. Only the empty long name produces a message.
    EXPECT_EQ(p.parse({"--log=%n%s", "--=%d%%"}), FND_ERR_COMMAND_LINE);
    opt_parser_print_errors(p.get(), opt_test::capture);
    // capture formats what it receives printf-style. The "%d%%" arriving intact shows the error
    // text is passed as an argument, not as the format.
    EXPECT_EQ(opt_test::captured(), "Invalid option '--=%d%%'.\r\n");
    opt_parser_print_errors(p.get(), nullptr);  // no printer: nothing happens
}

// Null parsers and null argument vectors give 22. opt_is_set on a null parser is false, and
// destroy and reset accept null.
TEST(OptParser, NullArguments) {
    EXPECT_EQ(opt_parser_init(nullptr), 22);
    EXPECT_EQ(opt_parser_parse(nullptr), 22);
    EXPECT_EQ(opt_parser_load_table(nullptr, kTable), 22);
    EXPECT_FALSE(opt_is_set(nullptr, "q"));
    opt_parser_destroy(nullptr);
    opt_parser_reset_values(nullptr);
    Parser p(kTable);
    EXPECT_EQ(opt_parser_set_args(p.get(), 1, nullptr), 22);
    // A negative count with null arguments is refused with 22 as well.
    EXPECT_EQ(opt_parser_set_args(p.get(), -1, nullptr), 22);
    EXPECT_EQ(opt_parser_load_table(p.get(), nullptr), 22);
}

}  // namespace
