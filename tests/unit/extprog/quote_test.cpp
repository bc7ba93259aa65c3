// Option-value quoting and the split of a module command line into words.
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/extprog_int.h"
#include "tests/unit/extprog/extprog_fixture.h"

namespace extprog_test {
namespace {

// Each unquoted --name= value gets double quotes, ending before whitespace or the next "--"; a
// trailing backslash is doubled so it cannot escape the closing quote. Words already quoted stay,
// an unclosed value quote is closed before the next option, an empty value becomes "", and the
// spacing is kept.
TEST(QuoteOptionValues, Table) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain words", "plain words"},
        {"--a=b c --flag --d=e", "--a=\"b c\" --flag --d=\"e\""},
        {"\"--name=value\"", "\"--name=value\""},
        {"\"--name=a b\" --x=1", "\"--name=a b\" --x=\"1\""},
        {"--x=1 \"--name=a b\"", "--x=\"1\" \"--name=a b\""},
        {"--a=\"b c\" --d", "--a=\"b c\" --d"},
        {"--a=\"b c --d", "--a=\"b c\" --d"},
        {"--a=b\t\t--c=d  ", "--a=\"b\"\t\t--c=\"d\"  "},
        {"--flag", "--flag"},
        {"--empty=", "--empty=\"\""},
        {"--empty= --next=1", "--empty=\"\" --next=\"1\""},
        {"--path=C:\\dir\\", "--path=\"C:\\dir\\\\\""},
        {"--path=C:\\dir\\\\ --x", "--path=\"C:\\dir\\\\\\\\\" --x"},
        {"-v --a=1", "-v --a=\"1\""},
        {"x --a=b=c", "x --a=\"b=c\""},
        {"--a=x--b=y", "--a=\"x\"--b=\"y\""},
    };
    for (const Case &c : cases) {
        dvx_test::Str s(c.in);
        // addr hands over the string's address so the text can be replaced in place.
        extprog_quote_option_values(s.addr());
        EXPECT_EQ(s.text(), c.out) << c.in;
    }
    // A null string is accepted and must not crash.
    extprog_quote_option_values(nullptr);
}

// Quotes group words and are dropped, backslashes stay as they are, and runs of spaces make no
// empty words; an unquoted option value keeps its spaces, as the "--a=b c" case shows. Empty,
// blank or unclosed text gives EINVAL.
TEST(SplitCommandLine, Table) {
    struct Case {
        std::string text;
        std::vector<std::string> expected;  // empty: the text cannot be split
    };
    std::vector<Case> cases = {
        {"/bin/prog", {"/bin/prog"}},
        {"\\opt\\av\\post.exe", {"\\opt\\av\\post.exe"}},
        {"prog a  b  ", {"prog", "a", "b"}},
        {"\"/opt/my dir/prog\" a", {"/opt/my dir/prog", "a"}},
        {"/p --a=b c --flag", {"/p", "--a=b c", "--flag"}},
        {"/p \"unclosed", {}},
        {"", {}},
        {"   ", {}},
    };
    // No cap on the number of arguments: the program gets every one.
    std::string many = "/p";
    std::vector<std::string> many_words = {"/p"};
    for (int i = 1; i <= 40; ++i) {
        many += " " + std::to_string(i);
        many_words.push_back(std::to_string(i));
    }
    cases.push_back({many, many_words});
    for (const Case &c : cases) {
        dvx_test::Str text(c.text);
        // Seeded so a failed split can be seen to empty the vector and a good one to replace, not
        // append to, its contents.
        std::vector<std::string> words = {"left over"};
        int rc = extprog_split_command_line(text.get(), &words);
        if (c.expected.empty()) {
            EXPECT_EQ(rc, EINVAL) << c.text;
            EXPECT_TRUE(words.empty());
        } else {
            EXPECT_EQ(rc, 0) << c.text;
            EXPECT_EQ(words, c.expected) << c.text;
        }
    }
}

}  // namespace
}  // namespace extprog_test
