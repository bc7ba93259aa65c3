// The dorvinax program running a module program that writes its output in
// pieces: what reaches the console and what reaches the log, and in which
// order with the updater's own lines.
#include <zlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture_bytes.h"
#include "tests/support/run_program.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;

const std::string kProgram = DVX_TEST_PROGRAM_PATH;
const std::string kChild = DVX_BINARY_DIR "/tests/tools/child_programs/dvx_child";

std::string child(const std::string &element, const std::string &value) {
    return "<" + element + " value=\"" + value + "\"/>";
}

class ProgramOutputTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        install_ = dir_.file("install");
        ASSERT_TRUE(dvx_test::make_dirs(dir_.file("source/APP")));
        dvx_test::HttpServerOptions options;
        options.root = dir_.file("source");
        std::string error;
        ASSERT_TRUE(server_.start(options, &error)) << error;
        setenv("DORVINAX_SKIP_XVDF_MERGE", "1", 1);
        fresh_installation();
    }
    void TearDown() override { unsetenv("DORVINAX_SKIP_XVDF_MERGE"); }

    // An installation that holds only the program, and no trace of a run.
    void fresh_installation() {
        fs::remove_all(install_);
        fs::remove_all(dir_.file("work"));
        fs::remove(dir_.file("dorvinax.log"));
        for (const std::string &sub :
             {install_, dir_.file("work/tmp"), dir_.file("work/backup"), dir_.file("work/cache")})
            ASSERT_TRUE(dvx_test::make_dirs(sub));
        fs::copy_file(kChild, install_ + "/prog", fs::copy_options::overwrite_existing);
    }
    // A source of one module, APP, whose PRE (or other) program is the
    // helper child with the given commands (XML attribute text).
    void publish(const std::string &commands, const std::string &element = "PRE") {
        const std::string content = "new a";
        const std::string packed = dvx_test::gzip(content, Z_BEST_COMPRESSION);
        ASSERT_TRUE(dvx_test::write_file(dir_.file("source/APP/a.txt.gz"), packed));
        const std::string body = "<MODULE NAME=\"APP\">" + child("VERSION", "1.0.0.0") +
                                 child("DESTINATION", "%INSTALL_DIR%;os=WINNTFAM") +
                                 child("SOURCE", "APP") +
                                 child(element, "%INSTALL_DIR%/prog " + commands) +
                                 dvx_test::file_element("a.txt", packed, content, "") + "</MODULE>";
        ASSERT_TRUE(dvx_test::write_file(
            dir_.file("source/p.info.gz"),
            dvx_test::gzip(dvx_test::info_document(body), Z_BEST_COMPRESSION)));
        ASSERT_TRUE(
            dvx_test::write_file(dir_.file("source/product.idx"),
                                 dvx_test::with_md5_line("PRODUCTINFO=p.info.gz\nUPDATEROOT=/\n")));
        ASSERT_TRUE(dvx_test::write_file(dir_.file("source/master.dat"),
                                         dvx_test::with_md5_line("release 1\n")));
    }

    dvx_test::ProgramRun run() {
        return dvx_test::run_updater(kProgram, "--no-config", install_, server_.url("/"), dir_, {});
    }

    // The UTF-16LE log with its NUL bytes dropped (its texts are ASCII).
    std::string log_text() {
        std::string log;
        for (char ch : dvx_test::file_or_missing(dir_.file("dorvinax.log")))
            if (ch != '\0') log.push_back(ch);
        return log;
    }

    dvx_test::TempDir dir_{"dvx-progout-"};
    dvx_test::TestHttpServer server_;
    std::string install_;
};

// A line the program begins in one piece and ends with the CR LF that opens
// the next is one line of the log, as it is on the console, and the text
// after it is a line of its own.
TEST_F(ProgramOutputTest, ALineEndAtTheStartOfALaterPieceEndsTheLineInTheLog) {
    publish("out abc sleep 300 out \\r\\nxyz\\r\\n");
    dvx_test::ProgramRun r = run();
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string log = log_text();
    // The console ends its lines in LF, the log in CR LF.
    const std::pair<const std::string *, std::string> outputs[] = {{&r.out, "\n"}, {&log, "\r\n"}};
    for (const auto &[text, end] : outputs) {
        EXPECT_NE(text->find("> abc" + end), std::string::npos) << *text;
        EXPECT_NE(text->find("> xyz" + end), std::string::npos) << *text;
        EXPECT_EQ(text->find("abcxyz"), std::string::npos) << *text;
    }
}

// The program's first piece may open with CR LF: that makes no empty line
// of the program's in the log.
TEST_F(ProgramOutputTest, ALineEndOpeningTheFirstPieceMakesNoEmptyLogLine) {
    publish("out \\r\\nfirst\\r\\n");
    dvx_test::ProgramRun r = run();
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string log = log_text();
    EXPECT_NE(log.find("> first\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(">\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("> \r\n"), std::string::npos) << log;
}

// What a program writes that no line of the updater's may look like: each
// case's text reaches the console and the log whole and in its place.
TEST_F(ProgramOutputTest, OddOutputIsShownWholeEscapedAndInItsPlace) {
    struct Case {
        const char *name;
        std::string commands;  // the child's actions (XML attribute text)
        std::string shown;     // the program's line as console and log show it
        std::string next;      // a later line of the program's, if any
    };
    const Case cases[] = {
        // A NUL neither ends the piece nor takes the text after it along.
        {"nul", "out a\\0b\\nc\\n", "> a\\x00b", "> c"},
        // The last line without its line end still comes before what the
        // updater writes next: after a POST that is the report.
        {"unended", "out first\\nlast exit 0", "> last", ""},
        // Controls that reorder or break what a terminal shows, as escapes.
        {"bidi",
         "out &#x202A;&#x202B;&#x202C;&#x202D;&#x202E;&#x2066;&#x2067;&#x2068;&#x2069;"
         "&#x2028;&#x2029;x\\n",
         "> \\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069\\u2028\\u2029x", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_installation();
        publish(c.commands, "POST");
        dvx_test::ProgramRun r = run();
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string log = log_text();
        // The console ends its lines in LF, the log in CR LF.
        const std::pair<const std::string *, std::string> outputs[] = {{&r.out, "\n"},
                                                                       {&log, "\r\n"}};
        for (const auto &[text, end] : outputs) {
            const size_t at = text->find(c.shown + end);
            if (at == std::string::npos) {
                ADD_FAILURE() << "no line " << c.shown << " in\n" << *text;
                continue;
            }
            if (!c.next.empty()) {
                EXPECT_NE(text->find(c.next + end, at), std::string::npos) << *text;
            }
            // Nothing of the updater's own comes between the program's start
            // and this line: the line is not held back to the end.
            EXPECT_EQ(text->find("The update finished successfully.", 0),
                      text->find("The update finished successfully.", at))
                << *text;
        }
        // No character that reorders or breaks text reaches either of them.
        EXPECT_EQ(r.out.find("\xe2\x80\xae"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\xe2\x80\xa8"), std::string::npos) << r.out;
        const std::string raw = dvx_test::file_or_missing(dir_.file("dorvinax.log"));
        for (size_t i = 0; i + 1 < raw.size(); i += 2) {
            const auto unit = char16_t(uint8_t(raw[i]) | (uint8_t(raw[i + 1]) << 8));
            EXPECT_FALSE((unit >= 0x202a && unit <= 0x202e) || (unit >= 0x2066 && unit <= 0x2069) ||
                         unit == 0x2028 || unit == 0x2029)
                << "U+" << std::hex << int(unit) << " in the log";
        }
    }
}

// A program's last line without its line end is written as soon as the
// updater reports anything after it: on the console it comes before the
// report of the program's failure, not at the end of the run.
TEST_F(ProgramOutputTest, AnUnendedLastLineComesBeforeTheNextMessage) {
    publish("out unended exit 7");
    dvx_test::ProgramRun r = run();
    EXPECT_NE(r.status, 0) << r.out;
    const size_t line = r.out.find("> unended\n");
    const std::string failed =
        "The PRE program " + install_ + "/prog of module APP ended with exit code 7.";
    const size_t failure = r.out.find(failed);
    ASSERT_NE(line, std::string::npos) << r.out;
    ASSERT_NE(failure, std::string::npos) << r.out;
    EXPECT_LT(line, failure) << r.out;
    const std::string log = log_text();
    EXPECT_LT(log.find("> unended\r\n"), log.find(failed)) << log;
}

}  // namespace
