// Message reporting: published ids, argument conversion and the failure
// results that suppress a report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updateapi/UpdateReport.h"

namespace {

// Holds what the most recent callback call received, together with the number of calls.
struct Received {
    int calls = 0;
    int32_t level = -1, code = -1, id = -1;
    void *context = nullptr;
    std::vector<std::u16string> args;
};

// The callback is a plain function, so what it sees is kept in globals, and ReportTest resets them
// before each test.
Received g_received;
int32_t g_result = 0;

// Copies the arguments up to their null end marker and returns g_result. This lets a test check
// that a report hands back whatever the callback answered.
int32_t capture(int32_t level, int32_t code, int32_t id, void *user_context,
                const char16_t *const *args) {
    g_received.calls++;
    g_received.level = level;
    g_received.code = code;
    g_received.id = id;
    g_received.context = user_context;
    g_received.args.clear();
    for (size_t i = 0; args[i] != nullptr; ++i) g_received.args.emplace_back(args[i]);
    return g_result;
}

class ReportTest : public ::testing::Test {
   protected:
    void SetUp() override {
        g_received = Received{};
        g_result = 0;
    }
};

// Checks sample points of the number-to-published-id mapping. For example, 13 stays 13, 311
// becomes 191, 313 becomes 310, and 11, 190, 314, 500, -1 and 100000 all become 10.
TEST(ReportMapTest, PublishedIds) {
    struct Case {
        int32_t number, id;
    } cases[] = {
        {0, 0},     {9, 9},     {10, 10},   {11, 10},   {12, 10},   {13, 13},
        {189, 189}, {190, 10},  {299, 10},  {300, 300}, {309, 309}, {310, 190},
        {311, 191}, {312, 192}, {313, 310}, {314, 10},  {399, 10},  {400, 400},
        {499, 499}, {500, 10},  {-1, 10},   {100000, 10},
    };
    // Streaming the number after the check names the failing case in the test output.
    for (const Case &c : cases) EXPECT_EQ(report_map_message_id(c.number), c.id) << c.number;
}

TEST_F(ReportTest, NoArgumentsGivesOnlyTheEndMarker) {
    int ctx = 0;
    // With no arguments the list holds only its null end marker, so the callback sees an empty
    // list. The message still arrives under its published id.
    EXPECT_EQ(report_0(capture, 4, 519, MSG_SEEK_FAILED, &ctx), 0);
    EXPECT_EQ(g_received.calls, 1);
    EXPECT_EQ(g_received.level, 4);
    EXPECT_EQ(g_received.code, 519);
    EXPECT_EQ(g_received.id, 177);
    EXPECT_EQ(g_received.context, &ctx);
    EXPECT_TRUE(g_received.args.empty());
}

TEST_F(ReportTest, ArgumentsArriveAsUtf16InOrder) {
    // The arguments are converted from UTF-8 to UTF-16. The four-byte emoji becomes a surrogate
    // pair. The empty string stays a real, empty argument and does not end the list, so five
    // arguments arrive.
    EXPECT_EQ(report_5(capture, 2, 0, MSG_PROGRAM_START, nullptr, "a", "\xc3\xa9t\xc3\xa9",
                       "\xf0\x9f\x98\x80", "", "e"),
              0);
    ASSERT_EQ(g_received.args.size(), 5u);
    EXPECT_EQ(g_received.id, 149);
    EXPECT_EQ(g_received.args[0], u"a");
    EXPECT_EQ(g_received.args[1], u"\u00e9t\u00e9");
    EXPECT_EQ(g_received.args[2], u"\U0001F600");
    EXPECT_EQ(g_received.args[3], u"");
    EXPECT_EQ(g_received.args[4], u"e");
}

TEST_F(ReportTest, EngineNumberedMessagesArriveUnderTheirPublishedId) {
    // Each message constant is mapped to its published id before the callback sees it. This holds
    // for report_N and for report_message alike.
    EXPECT_EQ(report_2(capture, 3, 0, MSG_PIN_NEEDS_CERT_PATH, nullptr, "a", "b"), 0);
    EXPECT_EQ(g_received.id, 310);
    EXPECT_EQ(report_1(capture, 2, 0, MSG_SIG_CHECK, nullptr, "f"), 0);
    EXPECT_EQ(g_received.id, 190);
    // Through the wrappers' path too.
    EXPECT_EQ(report_message(capture, 2, 0, MSG_CA_BUNDLE, nullptr, "b"), 0);
    EXPECT_EQ(g_received.id, 192);
    EXPECT_EQ(g_received.args.size(), 1u);
}

TEST_F(ReportTest, InvalidUtf8BecomesReplacementCharacter) {
    // 0xFF cannot start a UTF-8 sequence, so only that byte is replaced by U+FFFD, and the bytes
    // around it are kept.
    EXPECT_EQ(report_1(capture, 3, 0, MSG_TRANSFER, nullptr, "x\xffy"), 0);
    ASSERT_EQ(g_received.args.size(), 1u);
    EXPECT_EQ(g_received.args[0], u"x\uFFFDy");
}

TEST_F(ReportTest, CallbackResultIsReturned) {
    g_result = 42;
    // The callback's result is passed back unchanged.
    EXPECT_EQ(report_2(capture, 2, 0, MSG_OPEN_FAILED, nullptr, "a", "b"), 42);
}

TEST_F(ReportTest, NullArgumentSuppressesTheReport) {
    // A null argument in any position, first, middle or last, stops the report before the callback
    // runs, and 22 is returned instead.
    EXPECT_EQ(report_3(capture, 4, 0, MSG_COPY_FAILED, nullptr, "a", nullptr, "c"), 22);
    EXPECT_EQ(report_1(capture, 4, 0, MSG_TRANSFER, nullptr, nullptr), 22);
    EXPECT_EQ(report_4(capture, 4, 0, MSG_PROGRAM_CREATE, nullptr, "a", "b", "c", nullptr), 22);
    EXPECT_EQ(g_received.calls, 0);
}

TEST_F(ReportTest, NullCallbackOrNegativeCount) {
    // A null callback or a negative argument count is refused before any call is made.
    EXPECT_EQ(report_0(nullptr, 4, 0, MSG_SEEK_FAILED, nullptr), 556);
    EXPECT_EQ(report_send(capture, 4, 0, 1, nullptr, -1), 556);
    EXPECT_EQ(g_received.calls, 0);
}

}  // namespace
