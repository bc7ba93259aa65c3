// The notification mail of a run that cannot be sent, with the real program
// and the real SMTP test server: the run's exit status stays the update's,
// and standard error ends with one line that says why the mail was not sent
// (what a job run by cron keeps).
#include <string>
#include <vector>

#include "tests/integration/update_run_support.h"
#include "tests/support/servers.h"

namespace {

using dvx_run::UpdateRunFixture;
using dvx_test::SmtpStep;
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

class RunMailTest : public UpdateRunFixture {};

TEST_F(RunMailTest, MailThatCannotBeSentIsSaidOnStandardErrorAndKeepsTheStatus) {
    dvx_test::TestSmtpServer smtp;
    std::string error;
    ASSERT_TRUE(smtp.start({}, &error)) << error;
    // A port where nothing listens (a port freed by a server of this test
    // could be taken by another test's server meanwhile).
    constexpr int closed_port = 1;

    install_release_1();
    stderr_apart_ = true;
    const struct {
        const char *name;
        int port;
        bool refuse_recipient;  // the server answers RCPT with 550
        bool publish_update;    // false: the run finds everything up to date
        int status;
        const char *reason;
    } cases[] = {
        {"the server refuses the recipient", smtp.port(), true, true, 0, "no such mailbox"},
        {"nothing listens", closed_port, false, false, 1, "Connection refused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refuse_recipient) {
            ASSERT_TRUE(smtp.set_failure(SmtpStep::Rcpt, 550, "no such mailbox"));
        }
        extra_options_ =
            "notify-when=1\nsmtp-server=127.0.0.1\nsmtp-port=" + std::to_string(c.port) +
            "\nemail-to=admin@example.test\n" + "email-from=updater@example.test\n";
        write_config(c.publish_update ? 2 : 1);
        if (!c.publish_update) {
            ASSERT_EQ(run(), 1) << out() << err();
        }
        fs::remove(root_ / "run.out");
        fs::remove(root_ / "run.err");
        EXPECT_EQ(run(), c.status) << out() << err();
        const std::vector<std::string> lines = lines_of(err());
        ASSERT_FALSE(lines.empty()) << "nothing on standard error\n" << out();
        EXPECT_EQ(lines.size(), 1u) << err();
        EXPECT_NE(lines.back().find("Cannot send the notification mail"), std::string::npos)
            << err();
        EXPECT_NE(lines.back().find(c.reason), std::string::npos) << err();
        EXPECT_TRUE(smtp.messages().empty());
        smtp.clear_failures();
    }
}

}  // namespace
