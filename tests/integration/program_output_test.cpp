// The dorvinax program running a module program that writes its output in
// pieces: what reaches the console and what reaches the log, and in which
// order with the updater's own lines.
#include <zlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sys/codec.h"
#include "tests/support/apr_base64.h"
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

    // The UTF-16LE log as UTF-8.
    static std::string utf8_log(const std::string &raw) {
        std::u16string units;
        for (size_t i = 0; i + 1 < raw.size(); i += 2)
            units.push_back(char16_t(uint8_t(raw[i]) | (uint8_t(raw[i + 1]) << 8)));
        std::string out(units.size() * 3 + 1, '\0');
        out.resize(sys_utf16_to_utf8(units.data(), units.size(), out.data(), out.size()));
        return out;
    }
    // The text of every line the program's output shows ("> " and CR LF cut).
    static std::vector<std::string> program_lines(const std::string &text) {
        std::vector<std::string> lines;
        for (size_t at = text.find("> "); at != std::string::npos; at = text.find("> ", at)) {
            if (at > 0 && text[at - 1] != '\n' && text[at - 1] != ' ') {
                at += 2;
                continue;
            }
            size_t end = text.find("\r\n", at);
            if (end == std::string::npos) break;
            lines.push_back(text.substr(at + 2, end - at - 2));
            at = end;
        }
        return lines;
    }
    // Lines as a failure shows them: their length, start and end.
    static std::vector<std::string> brief(const std::vector<std::string> &lines) {
        std::vector<std::string> out;
        for (const std::string &l : lines)
            out.push_back(l.size() <= 80 ? l
                                         : std::to_string(l.size()) + " bytes: " + l.substr(0, 20) +
                                               "..." + l.substr(l.size() - 60));
        return out;
    }
    // A mail's body: the SMTP road sends it in base64.
    static std::string mail_body(const std::string &data) {
        size_t split = data.find("\r\n\r\n");
        std::string packed;
        for (char ch : data.substr(split == std::string::npos ? 0 : split + 4))
            if (ch != '\r' && ch != '\n') packed.push_back(ch);
        return dvx_test::apr_b64_decode(packed);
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
    // The console ends its lines in CR LF, as the log does and as every
    // other console line does.
    for (const std::string *text : std::vector<const std::string *>{&r.out, &log}) {
        EXPECT_NE(text->find("> abc\r\n"), std::string::npos) << *text;
        EXPECT_NE(text->find("> xyz\r\n"), std::string::npos) << *text;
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
        for (const std::string *text : std::vector<const std::string *>{&r.out, &log}) {
            const std::string end = "\r\n";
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
    const size_t line = r.out.find("> unended\r\n");
    const std::string failed =
        "The PRE program " + install_ + "/prog of module APP ended with exit code 7.";
    const size_t failure = r.out.find(failed);
    ASSERT_NE(line, std::string::npos) << r.out;
    ASSERT_NE(failure, std::string::npos) << r.out;
    EXPECT_LT(line, failure) << r.out;
    const std::string log = log_text();
    EXPECT_LT(log.find("> unended\r\n"), log.find(failed)) << log;
}

// What a program writes past the updater's bound on a line, or cut by a
// read where a character is: each line is shown whole up to the bound, once,
// and never with a character cut in two (console and log alike).
TEST_F(ProgramOutputTest, LinesAreShownWholeUpToTheBoundAndCutOnceWithAMark) {
    const std::string euro = "\xe2\x82\xac";
    const std::string mark = "[the line goes on; only its first 65536 bytes are shown]";
    struct Case {
        const char *name;
        std::string commands;            // the child's actions (XML attribute text)
        std::vector<std::string> lines;  // the program's lines as shown, in order
    } cases[] = {
        // Once flushed after 4,096 held bytes, the sign was cut in two.
        {"a sign across the old flush",
         "out " + std::string(4095, 'a') + "&#x20AC;\\n",
         {std::string(4095, 'a') + euro}},
        // A read may end inside the sign: it waits for its other bytes.
        {"a sign cut by a read", "out b\\xe2 sleep 300 out \\x82\\xacc\\n", {"b" + euro + "c"}},
        // 100 KiB on one line: shown once, cut at the bound, the rest left out.
        {"a 100 KiB line",
         "repeat 102400 x out \\nnext\\n",
         {std::string(65536, 'x') + " " + mark, "next"}},
        // The bound falls inside a sign: the cut comes before it.
        {"the bound inside a sign",
         "repeat 65535 y out &#x20AC;z repeat 10 w out \\nafter\\n",
         {std::string(65535, 'y') + " " + mark, "after"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_installation();
        publish(c.commands, "POST");
        dvx_test::ProgramRun r = run();
        ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
        const std::string raw_log = dvx_test::file_or_missing(dir_.file("dorvinax.log"));
        const std::string log = utf8_log(raw_log);
        for (const std::string *text : std::vector<const std::string *>{&r.out, &log}) {
            // Compared by a short form: a failure shows no 64 KiB line.
            EXPECT_EQ(brief(program_lines(*text)), brief(c.lines))
                << (text == &log ? "in the log" : "on the console");
        }
    }
}

// Bytes that are no text are shown as \xHH wherever the program's output
// goes: its own lines on the console and in the log, and the report of its
// failure on the console, in the log and in the mail.
TEST_F(ProgramOutputTest, BytesThatAreNoTextAreShownTheSameEverywhere) {
    dvx_test::TestSmtpServer smtp;
    std::string error;
    ASSERT_TRUE(smtp.start({}, &error)) << error;
    publish("out ok\\xff\\xfe\\xe2\\x82end\\n exit 3");
    dvx_test::ProgramRun r = dvx_test::run_updater(
        kProgram, "--no-config", install_, server_.url("/"), dir_,
        {"--notify-when=2", "--smtp-server=127.0.0.1", "--smtp-port=" + std::to_string(smtp.port()),
         "--email-to=admin@example.com", "--email-from=updater@example.com"});
    EXPECT_NE(r.status, 0) << r.out;
    const std::string shown = "ok\\xff\\xfe\\xe2\\x82end";
    const std::string log = utf8_log(dvx_test::file_or_missing(dir_.file("dorvinax.log")));
    std::vector<dvx_test::ReceivedMail> mails = smtp.messages();
    ASSERT_EQ(mails.size(), 1u) << r.out;
    const std::string mail = mail_body(mails[0].data);
    struct Place {
        const char *name;
        const std::string *text;
        std::string expected;
    } places[] = {
        {"the program's line on the console", &r.out, "> " + shown + "\r\n"},
        {"the program's line in the log", &log, "> " + shown + "\r\n"},
        {"the failure on the console", &r.out, "Error: Program output: " + shown + "\r\n"},
        {"the failure in the log", &log, "Program output: " + shown},
        {"the failure in the mail", &mail, "Program output: " + shown + "\r\n"},
    };
    for (const Place &p : places) {
        SCOPED_TRACE(p.name);
        EXPECT_NE(p.text->find(p.expected), std::string::npos) << *p.text;
        EXPECT_EQ(p.text->find("\xef\xbf\xbd"), std::string::npos) << "U+FFFD in " << *p.text;
    }
}

}  // namespace
