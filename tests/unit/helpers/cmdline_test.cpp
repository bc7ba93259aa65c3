// Command-line splitting by the Windows rules, and the argument-vector release.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/helpers.h"
#include "fixture.h"

namespace {

// Result of one split: the status, the words copied out of the vector, and whether the entry at
// index count is a null terminator.
struct Split {
    int status;
    std::vector<std::string> args;
    bool terminated;
};

// The words are copied into std::string before the vector is freed, so the result outlives it.
// count starts at -7 so a value the call never stored does not pass for a real count.
Split split(const std::string &line) {
    Str text(line);
    int count = -7;
    char **argv = nullptr;
    Split r;
    r.status = dstr_split_command_line(text.get(), &count, &argv);
    for (int i = 0; i < count; ++i) r.args.emplace_back(argv[i]);
    // This needs a non-null vector whose entry at index count is null, so even zero words must
    // come back as a one-entry vector.
    r.terminated = argv != nullptr && argv[count] == nullptr;
    // The vector is freed after every split, including failed ones, and freeing must also reset
    // the caller's pointer to null.
    EXPECT_EQ(dstr_free_argv(count, &argv), 0);
    EXPECT_EQ(argv, nullptr);
    return r;
}

using V = std::vector<std::string>;

TEST(CommandLine, WindowsRules) {
    struct Case {
        std::string line;
        V args;
    } cases[] = {
        {"prog \"a b\" c", {"prog", "a b", "c"}},
        {"prog", {"prog"}},
        {"prog\ta\t\tb", {"prog", "a", "b"}},
        {"p \"a\\\"b\"", {"p", "a\"b"}},       // \" is a literal quote
        {"p a\\\\b", {"p", "a\\\\b"}},         // backslashes not before a quote stay
        {"p \"a\\\\\" b", {"p", "a\\", "b"}},  // 2n backslashes + quote: n, and the quote groups
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},     // 2n+1 backslashes + quote: n and a literal quote
        {"p \"a\"\"b\"", {"p", "a\"b"}},       // doubled quote inside quotes
        {"p \"a\"b c", {"p", "ab", "c"}},      // quoted and plain parts join
        {"p \"\" x", {"p", "", "x"}},          // an empty argument
        {"p -f\"from addr\" -t", {"p", "-ffrom addr", "-t"}},
        {"\"C:\\Program Files\\mail.exe\" -t", {"C:\\Program Files\\mail.exe", "-t"}},
        {"\"C:\\dir\\\" x", {"C:\\dir\\", "x"}},  // the program name takes backslashes as they are
        {"/usr/sbin/sendmail -i -- a@b.example", {"/usr/sbin/sendmail", "-i", "--", "a@b.example"}},
        {"  lead", {"lead"}},
    };
    // Each case must succeed, match word for word and be terminated; the line is streamed into any
    // failure message.
    for (const Case &c : cases) {
        Split r = split(c.line);
        EXPECT_EQ(r.status, 0) << c.line;
        EXPECT_EQ(r.args, c.args) << c.line;
        EXPECT_TRUE(r.terminated) << c.line;
    }
}

// Thirty words pass and thirty-one fail. A trailing blank, a line of blanks or an unclosed quote
// also fails, and the words finished before the failure stay stored.
TEST(CommandLine, Failures) {
    std::string words30, words31;
    for (int i = 0; i < 31; ++i) {
        if (i < 30) words30 += (i ? " w" : "w") + std::to_string(i);
        words31 += (i ? " w" : "w") + std::to_string(i);
    }
    // Exactly thirty words is the largest count accepted without an explicit cap.
    Split ok = split(words30);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.args.size(), 30u);
    EXPECT_TRUE(ok.terminated);

    struct Case {
        std::string line;
        size_t stored;
    } cases[] = {
        {words31, 30},     {words30 + " ", 30}, {"prog \"unclosed arg", 1},
        {"\"unclosed", 0}, {"prog a ", 2},      {"   ", 0},
    };
    // On failure, count still reports how many words were stored, and split still frees them.
    for (const Case &c : cases) {
        Split r = split(c.line);
        EXPECT_EQ(r.status, -1) << c.line;
        EXPECT_EQ(r.args.size(), c.stored) << c.line;
    }
}

// A cap of 0 or -1 sets no limit on the 100 words. A cap below 100 fails after storing exactly
// that many words.
TEST(CommandLine, CapIsTheCallersChoice) {
    std::string words;
    for (int i = 0; i < 100; ++i) words += (i ? " w" : "w") + std::to_string(i);
    Str text(words);
    struct Case {
        int max;
        int status;
        int stored;
    } cases[] = {{0, 0, 100}, {-1, 0, 100}, {100, 0, 100}, {99, -1, 99}, {5, -1, 5}};
    for (const Case &c : cases) {
        int count = -7;
        char **argv = nullptr;
        // Even on failure, the vector is non-null, holds w0 upward in order, and is
        // null-terminated at count.
        EXPECT_EQ(dstr_split_command_line_max(text.get(), c.max, &count, &argv), c.status) << c.max;
        ASSERT_EQ(count, c.stored) << c.max;
        ASSERT_NE(argv, nullptr);
        for (int i = 0; i < count; ++i) EXPECT_EQ(std::string(argv[i]), "w" + std::to_string(i));
        EXPECT_EQ(argv[count], nullptr);
        EXPECT_EQ(dstr_free_argv(count, &argv), 0);
    }
}

TEST(CommandLine, EmptyTextGivesOnlyTheTerminator) {
    Split r = split("");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.args.empty());
    EXPECT_TRUE(r.terminated);
}

// A null vector address gives status 12 and zeroes count. Freeing through a null vector or a null
// address gives 22.
TEST(CommandLine, NullArguments) {
    Str t("a b");
    int count = 5;
    EXPECT_EQ(dstr_split_command_line(t.get(), &count, nullptr), 12);
    EXPECT_EQ(count, 0);
    char **argv = nullptr;
    EXPECT_EQ(dstr_free_argv(0, &argv), 22);
    EXPECT_EQ(dstr_free_argv(0, nullptr), 22);
}

}  // namespace
