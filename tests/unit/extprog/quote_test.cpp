// Option-value quoting and the argument vector built from a command text.
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/extprog_int.h"
#include "tests/unit/extprog/extprog_fixture.h"

namespace extprog_test {
namespace {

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
        extprog_quote_option_values(s.addr());
        EXPECT_EQ(s.text(), c.out) << c.in;
    }
    extprog_quote_option_values(nullptr);
}

TEST(BuildArgv, Table) {
    struct Case {
        std::string program;
        std::string arguments;
        std::vector<std::string> expected;  // empty: the text cannot be split
    };
    std::vector<Case> cases = {
        {"/bin/prog", "", {"/bin/prog"}},
        {"\\opt\\av\\post.exe", "", {"/opt/av/post.exe"}},
        {"/opt/my dir/prog", "a  b", {"/opt/my dir/prog", "a", "b"}},
        {"\"/opt/my dir/prog\"", "a", {"/opt/my dir/prog", "a"}},
        {"/p", "--a=b c --flag", {"/p", "--a=b c", "--flag"}},
        {"/p", "\"unclosed", {}},
    };
    // No cap on the number of arguments: the program gets every one.
    std::string many;
    std::vector<std::string> many_argv = {"/p"};
    for (int i = 1; i <= 40; ++i) {
        many += (i > 1 ? " " : "") + std::to_string(i);
        many_argv.push_back(std::to_string(i));
    }
    cases.push_back({"/p", many, many_argv});
    for (const Case &c : cases) {
        dvx_test::Str program(c.program);
        dvx_test::Str arguments(c.arguments);
        std::vector<std::string> argv;
        int rc = extprog_build_argv(program.get(), nullptr, arguments.get(), &argv);
        if (c.expected.empty()) {
            EXPECT_EQ(rc, EINVAL) << c.arguments;
            EXPECT_TRUE(argv.empty());
        } else {
            EXPECT_EQ(rc, 0) << c.arguments;
            EXPECT_EQ(argv, c.expected) << c.arguments;
        }
    }
}

TEST(BuildArgv, LeadingVectorGoesBetweenProgramAndSplitArguments) {
    dvx_test::Str program("/p");
    dvx_test::Str arguments("--log-append");
    const char *leading[] = {"a b", "\"", "", nullptr};
    std::vector<std::string> argv;
    ASSERT_EQ(extprog_build_argv(program.get(), leading, arguments.get(), &argv), 0);
    EXPECT_EQ(argv, (std::vector<std::string>{"/p", "a b", "\"", "", "--log-append"}));
}

}  // namespace
}  // namespace extprog_test
