// Tests of the small JSON reader and writer that the server fixtures use.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/json_lines.h"

using namespace dvx_test;

TEST(JsonLines, ParsesNestedDocumentsAndEscapes) {
    JsonValue v;
    ASSERT_TRUE(json_parse(
        R"( {"a": [1, -2.5e1, true, false, null], "s": "x\"\\\/\n\u00e9\u20ac\ud83d\ude00",
             "o": {"k": "v"}, "e": {}, "l": []} )",
        &v));
    ASSERT_TRUE(v.is(JsonValue::Kind::Object));
    const JsonValue *a = v.get("a");
    ASSERT_TRUE(a && a->is(JsonValue::Kind::Array));
    ASSERT_EQ(5u, a->items.size());
    EXPECT_EQ(1, a->items[0].number);
    // The exponent is applied, so -2.5e1 gives -2.5 times ten, which is -25.
    EXPECT_EQ(-25, a->items[1].number);
    EXPECT_TRUE(a->items[2].boolean);
    EXPECT_TRUE(a->items[4].is(JsonValue::Kind::Null));
    // \u00XX is one byte; higher code points are UTF-8.
    EXPECT_EQ("x\"\\/\n\xe9\xe2\x82\xac\xf0\x9f\x98\x80", v.string_at("s"));
    EXPECT_EQ("v", v.get("o")->string_at("k"));
    // string_at on a member that holds an object rather than a string yields the empty string
    // rather than failing.
    EXPECT_EQ("", v.string_at("o"));
    EXPECT_EQ(nullptr, v.get("missing"));
    // Empty containers still parse as an object and an array, just with no entries.
    EXPECT_TRUE(v.get("e")->members.empty());
    EXPECT_TRUE(v.get("l")->items.empty());
}

TEST(JsonLines, RejectsBrokenDocuments) {
    const char *bad[] = {"",          "{",   "{\"a\" 1}", "[1,]",      "{\"a\":1,}", "\"open",
                         "\"\\u12\"", "tru", "{} extra",  "[\"\\q\"]", "{a: 1}",     "01x"};
    for (const char *text : bad) {
        JsonValue v;
        EXPECT_FALSE(json_parse(text, &v)) << text;
    }
    // A thousand unclosed brackets are refused, so the parser bounds its nesting depth below 1000
    // instead of recursing without limit.
    std::string deep(1000, '[');
    JsonValue v;
    EXPECT_FALSE(json_parse(deep, &v));
}

TEST(JsonLines, QuotedBytesRoundTrip) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    std::string quoted = json_quote(all);
    // json_quote escapes every control byte and every byte from 0x7F up, so the quoted text holds
    // only printable ASCII.
    for (char c : quoted) EXPECT_TRUE(c >= 0x20 && c < 0x7F);
    JsonValue v;
    // The member holding all 256 byte values must come back unchanged, so bytes from 0x80 up
    // survive quoting and parsing byte for byte.
    ASSERT_TRUE(json_parse(JsonObject().add("b", all).add("n", 42).add("t", true).text(), &v));
    EXPECT_EQ(all, v.string_at("b"));
    EXPECT_EQ(42, v.get("n")->number);
    EXPECT_TRUE(v.get("t")->boolean);
}

TEST(JsonLines, SkipsALineStillBeingWritten) {
    int seen = 0;
    // The expected sum of 3 is 1 plus 2, from the two complete objects; the line that is not JSON
    // and the cut-off last line add nothing.
    json_for_each_line(std::string("{\"n\":1}\nnot json\n[1]\n{\"n\":2}\n{\"n\":"),
                       [&](const JsonValue &v) { seen += int(v.get("n")->number); });
    EXPECT_EQ(3, seen);
}
