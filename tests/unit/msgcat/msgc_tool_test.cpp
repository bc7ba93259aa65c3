// Tests of the catalogue build tool: the source format, its errors and its output.
#include <string>

#include <gtest/gtest.h>

#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "logging/msgcat.h"
#include "tests/unit/msgcat/catalogue_builder.h"

namespace {

struct ToolError {
    const char *source;
    const char *expected;  // part of the error line
};

TEST(MsgcTool, RejectsBadSourcesWithTheLine) {
    const ToolError cases[] = {
        {"1 0 A a\n# c\n1 0 B b\n", "src.txt:3: id 1 appears twice"},
        {"x 0 A a\n", "src.txt:1: bad id 'x'"},
        {"-1 0 A a\n", "bad id '-1'"},
        {"65536 0 A a\n", "bad id '65536'"},
        {"1 6 A a %1\n", "bad argument count '6'"},
        {"1 y A a\n", "bad argument count 'y'"},
        {"1 1 A a %2 %1\n", "placeholder %2 above the argument count"},
        {"1 2 A a %1\n", "argument 2 never appears in the text"},
        {"1 0 A 50%\n", "a percent sign ends the text"},
        {"1 0 A %d\n", "unknown placeholder %d"},
        {"1 0 A %0\n", "unknown placeholder %0"},
        {"1 0 A a\\q\n", "unknown escape \\q"},
        {"1 0 A a\\\n", "a backslash ends the text"},
        {"1 0 A \xFF\n", "not valid UTF-8"},
        {"1 0 A \xC0\xAF\n", "not valid UTF-8"},      // overlong
        {"1 0 A \xED\xA0\x80\n", "not valid UTF-8"},  // a surrogate
        {"\n\n  7\n", "src.txt:3: expected: id, argument count, name, text"},
        {"7 0\n", "src.txt:1: expected: id, argument count, name, text"},
        {"# nothing\n\n", "no messages"},
        // Names: one per message, upper case, the engine number once.
        {"1 0 SAME a\n2 0 SAME b\n", "src.txt:2: name SAME appears twice"},
        {"1 0 lower a\n", "bad name 'lower'"},
        {"1 0 9LIVES a\n", "bad name '9LIVES'"},
        {"1 0 A-B a\n", "bad name 'A-B'"},
        {"1 0 @5 a\n", "bad name '@5'"},
        {"1 0 A@x a\n", "bad engine number in 'A@x'"},
        {"1 0 A@ a\n", "bad engine number in 'A@'"},
        {"1 0 A@65536 a\n", "bad engine number in 'A@65536'"},
        {"1 0 A@300 a\n2 0 B@300 b\n", "src.txt:2: engine number 300 appears twice"},
    };
    dvx_test::TempDir dir("dvx-msgc-");
    ASSERT_TRUE(dir.ok());
    // Every case reuses the same source and output names; since each case expects no output at
    // all, a file left by any earlier case would also fail the later ones.
    for (const ToolError &c : cases) {
        std::string source = dir.file("src.txt");
        std::string output = dir.file("out.dxr");
        ASSERT_TRUE(dvx_test::write_file(source, c.source));
        // run_tool reports -1 when the tool could not be started or did not exit, so expecting
        // exactly 1 separates a refused source from a crash or a missing tool.
        cattest::ToolRun run = cattest::run_tool(source, output);
        EXPECT_EQ(run.exit_code, 1) << c.source;
        EXPECT_NE(run.errors.find(c.expected), std::string::npos)
            << c.source << " -> " << run.errors;
        std::string left;
        // A refused source must leave neither the output nor a ".tmp" file of the same name
        // behind.
        EXPECT_FALSE(dvx_test::read_file(output, &left)) << c.source;  // no output at all
        EXPECT_FALSE(dvx_test::read_file(output + ".tmp", &left));
    }
}

TEST(MsgcTool, ReportsFilesItCannotOpenOrWrite) {
    dvx_test::TempDir dir("dvx-msgc-");
    ASSERT_TRUE(dir.ok());
    // none.txt is never written, so the failure can only be the source that cannot be opened.
    cattest::ToolRun run = cattest::run_tool(dir.file("none.txt"), dir.file("out.dxr"));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.errors.find("none.txt: cannot open"), std::string::npos) << run.errors;

    ASSERT_TRUE(dvx_test::write_file(dir.file("src.txt"), "1 0 A a\n"));
    // The source here is valid, so the only failure left is the output path, whose parent "file"
    // is a regular file and cannot hold out.dxr.
    ASSERT_TRUE(dvx_test::write_file(dir.file("file"), "x"));
    // The output's parent is a regular file.
    run = cattest::run_tool(dir.file("src.txt"), dir.file("file/out.dxr"));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.errors.find("cannot write"), std::string::npos) << run.errors;
}

TEST(MsgcTool, LayoutOfTheSourceIsForgiving) {
    dvx_test::TempDir dir("dvx-msgc-");
    ASSERT_TRUE(dir.ok());
    // CR LF line ends, indented comments, runs of blanks and tabs, trailing blanks.
    std::string path = cattest::build_catalogue(
        dir, "forgiving", "  # comment\r\n\r\n 3 \t 1 \t THREE   x  %1  y   \r\n\t4\t0\tFOUR\r\n");
    // build_catalogue gives the empty string when the tool exits with anything but 0.
    ASSERT_FALSE(path.empty());
    MessageCatalogue *cat = nullptr;
    char16_t *wide = nullptr;
    ASSERT_EQ(enc_utf8_to_wide(&wide, path.c_str()), 0);
    ASSERT_EQ(msgcat_open(&cat, wide), 0);
    mem_free(wide);
    // The indented comment and the blank CR LF line add no ids, so the highest is 4.
    EXPECT_EQ(cat->table.highest_id, 4u);
    const char16_t *args[] = {u"A", nullptr};
    DynString out = dstr_empty_block;
    msgcat_get(cat, &out, 3, args);
    // Blanks and tabs between the fields and at the line end are dropped, but the blanks inside
    // the text stay: "x  %1  y" with "A" gives "x  A  y".
    EXPECT_STREQ(dstr_cstr(out), "x  A  y");
    // Out holds other text first, so the check below shows that id 4, a line with no text after
    // its name, yields an empty text rather than a failed lookup.
    dstr_assign_cstr(&out, "unchanged");
    msgcat_get(cat, &out, 4, nullptr);
    EXPECT_STREQ(dstr_cstr(out), "");
    dstr_release(&out);
    msgcat_close(&cat);
}

TEST(MsgcTool, OutputIsTheDocumentedLayoutAndRepeatable) {
    dvx_test::TempDir dir("dvx-msgc-");
    ASSERT_TRUE(dir.ok());
    const char *source = "2 2 TWO A%1B%2\n0 0 ZERO x\n";
    std::string first = cattest::build_catalogue(dir, "one", source);
    // The same source built under two names must give byte-identical files, so the output depends
    // on nothing but the source.
    std::string second = cattest::build_catalogue(dir, "two", source);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    std::string a;
    std::string b;
    ASSERT_TRUE(dvx_test::read_file(first, &a));
    ASSERT_TRUE(dvx_test::read_file(second, &b));
    EXPECT_EQ(a, b);
    ASSERT_GE(a.size(), 36u);
    EXPECT_EQ(a.substr(0, 4), std::string("\x00\x44\x58\x52", 4));
    // Header words: offset 8 is the highest id, 12 the offset of the compressed block and 16 its
    // compressed size.
    EXPECT_EQ(cattest::get_u32(a, 8), 2u);    // highest id
    EXPECT_EQ(cattest::get_u32(a, 12), 36u);  // block right after the header
    // With the block at 36 and its size equal to the rest of the file, nothing follows the block.
    EXPECT_EQ(cattest::get_u32(a, 16), a.size() - 36);
    cattest::Parts parts;
    ASSERT_TRUE(cattest::split(a, &parts));
    // Entry 2: text "AB" after the entries, size 2, list at 2, 2 arguments;
    // its list: (1, 1), (2, 2), end.
    const std::string &t = parts.table;
    // Entries are 16 bytes from the start of the table, so id 2's entry starts at 32: text offset,
    // size, list offset and argument count.
    uint32_t text = cattest::get_u32(t, 32);
    // Three entries (ids 0 to 2) take 48 bytes, so the text must lie after them.
    EXPECT_GE(text, 48u);
    EXPECT_EQ(cattest::get_u32(t, 36), 2u);
    EXPECT_EQ(cattest::get_u32(t, 40), 2u);
    EXPECT_EQ(cattest::get_u32(t, 44), 2u);
    EXPECT_EQ(t.substr(text, 2), "AB");
    // The list follows the text directly: %1 and %2 of "A%1B%2" fall at offsets 1 and 2 of "AB",
    // each given as argument number and offset.
    EXPECT_EQ(cattest::get_u32(t, text + 2), 1u);
    EXPECT_EQ(cattest::get_u32(t, text + 6), 1u);
    EXPECT_EQ(cattest::get_u32(t, text + 10), 2u);
    EXPECT_EQ(cattest::get_u32(t, text + 14), 2u);
    EXPECT_EQ(cattest::get_u32(t, text + 18), 0u);
    // A text offset of 0 marks an id without text, here the gap at id 1.
    EXPECT_EQ(cattest::get_u32(t, 16), 0u);  // id 1: no text
}

TEST(MsgcTool, HeaderNamesEachMessageWithItsArgumentCount) {
    dvx_test::TempDir dir("dvx-msgc-");
    ASSERT_TRUE(dir.ok());
    // CHECKED@310 gives CHECKED the engine number 310 besides its id 190; PLAIN has no text after
    // its name.
    ASSERT_TRUE(dvx_test::write_file(dir.file("src.txt"),
                                     "7 2 TWO_ARGS a %1 %2\n190 1 CHECKED@310 c %1\n3 0 PLAIN\n"));
    cattest::ToolRun run =
        cattest::run_tool(dir.file("src.txt"), dir.file("out.dxr"), dir.file("names.h"));
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    std::string header;
    ASSERT_TRUE(dvx_test::read_file(dir.file("names.h"), &header));
    for (const char *line : {
             "inline constexpr MsgId<0> MSG_PLAIN{3};\n",
             "inline constexpr MsgId<2> MSG_TWO_ARGS{7};\n",
             // Reported under the engine's number, so only the report calls take it.
             "inline constexpr EngineMsgId<1> MSG_CHECKED{310};  // published as 190\n",
             "    {3, -1, 0, \"PLAIN\"},\n    {7, -1, 2, \"TWO_ARGS\"},\n"
             "    {190, 310, 1, \"CHECKED\"},\n",
         }) {
        // A header line missing from the output prints the whole header, so the difference can be
        // seen.
        EXPECT_NE(header.find(line), std::string::npos) << line << " in\n" << header;
    }
    // An engine-numbered message must appear only as EngineMsgId; a plain MsgId for it as well
    // would let the log calls take it.
    EXPECT_EQ(header.find("constexpr MsgId<1> MSG_CHECKED"), std::string::npos);

    // A source the tool refuses leaves no header behind either.
    ASSERT_TRUE(dvx_test::write_file(dir.file("bad.txt"), "1 0 A a\n2 0 A b\n"));
    // The second line repeats the name A, so the tool refuses the source and must not leave bad.h
    // either.
    run = cattest::run_tool(dir.file("bad.txt"), dir.file("bad.dxr"), dir.file("bad.h"));
    EXPECT_EQ(run.exit_code, 1);
    std::string left;
    EXPECT_FALSE(dvx_test::read_file(dir.file("bad.h"), &left));
}

}  // namespace
