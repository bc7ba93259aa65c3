// The real updater's configuration and logs among other users: a log name
// that another user turned into a link or a second name of a root-only file,
// a configuration that somebody else may have written, and the layouts an
// administrator genuinely uses (a group-writable /usr/local/etc).
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/integration/http_run_support.h"
#include "tests/integration/update_run_support.h"
#include "tests/support/other_user.h"
#include "tests/support/run_program.h"
#include "tests/support/servers.h"

namespace {

using dvx_run::HttpRunFixture;
namespace fs = std::filesystem;

using dvx_test::as_other_user;
using dvx_test::kOtherUser;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class SettingsTrustTest : public HttpRunFixture {
   protected:
    void SetUp() override {
        HttpRunFixture::SetUp();
        victim_ = root_ / "victim";
        dvx_run::spit(victim_, "root's secret\n");
        chmod(victim_.c_str(), 0600);
    }

    // A directory of root's that the other user's group may write, as a
    // product's log directory often is.
    fs::path group_dir(const fs::path &path, gid_t group) {
        fs::create_directories(path);
        EXPECT_EQ(chown(path.c_str(), 0, group), 0);
        EXPECT_EQ(chmod(path.c_str(), 02775), 0);
        return path;
    }

    bool victim_untouched() const {
        struct stat st {};
        return dvx_run::slurp(victim_) == "root's secret\n" && lstat(victim_.c_str(), &st) == 0 &&
               (st.st_mode & 07777) == 0600 && st.st_uid == 0;
    }

    // The run changed nothing and asked the server for nothing; a refused
    // start may keep its start-up log, and the default configuration sits
    // beside the program.
    void expect_nothing_done(const std::string &why) {
        EXPECT_TRUE(server_->requests().empty()) << why;
        EXPECT_FALSE(fs::exists(programs_log())) << why;
        EXPECT_TRUE(holds(1)) << why;
    }

    // The installation holds the release, beside the start-up log (or a
    // link planted under its name, which the listing follows) and the
    // default configuration.
    bool holds(int release) const {
        dvx_run::Tree now = installed();
        now.erase("dorvinax_startup.log");
        now.erase("dorvinax.conf");
        now.erase(fs::relative(victim_, install_).string());
        return now == expected(release);
    }

    // The updater with args, as a plain start from a shell would run it.
    dvx_test::ProgramRun run_program(const std::vector<std::string> &args,
                                     const fs::path &mail_record) {
        std::vector<std::string> all = {(install_ / "dorvinax").string()};
        all.insert(all.end(), args.begin(), args.end());
        setenv("FAKE_SENDMAIL_RECORD", mail_record.c_str(), 1);
        setenv("DORVINAX_SKIP_XVDF_MERGE", "1", 1);
        setenv("DVX_MODPROG_LOG", programs_log().c_str(), 1);
        dvx_test::ProgramRun r = dvx_test::run_program_output(all, (root_ / "run.out").string());
        unsetenv("FAKE_SENDMAIL_RECORD");
        unsetenv("DORVINAX_SKIP_XVDF_MERGE");
        unsetenv("DVX_MODPROG_LOG");
        return r;
    }

    fs::path victim_;
};

// A log name that another user turned into a link to a root-only file, or
// that names such a file a second time, in a directory that user may
// write: the file is neither emptied nor written, with or without
// log-append and log-rotate, and the run stops before it fetches anything,
// saying which file is at fault and why.
TEST_F(SettingsTrustTest, LogThatAnotherUserCouldRedirectIsNeverOpened) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534 and make its files";
    install_release_1();
    const fs::path shared = group_dir(root_ / "logs", kOtherUser);
    const fs::path theirs = root_ / "svc";
    fs::create_directories(theirs);
    ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    const fs::path shared_log = shared / "dorvinax.log";
    ASSERT_TRUE(as_other_user([&] { return symlink(victim_.c_str(), shared_log.c_str()) == 0; }));
    ASSERT_TRUE(as_other_user(
        [&] { return symlink(victim_.c_str(), (theirs / "dorvinax.log").c_str()) == 0; }));
    ASSERT_EQ(link(victim_.c_str(), (shared / "second.log").c_str()), 0);

    struct Case {
        const char *name;
        fs::path log;
        std::string options;
        fs::path at;
        const char *why;
    };
    const Case cases[] = {
        {"link, started afresh", shared_log, "", shared_log,
         "is a symbolic link of user nobody (65534)"},
        {"link, appended to", shared_log, "log-append\n", shared_log,
         "is a symbolic link of user nobody (65534)"},
        {"link, rotated", shared_log, "log-rotate\n", shared_log,
         "is a symbolic link of user nobody (65534)"},
        {"second name", shared / "second.log", "", shared / "second.log", "has more than one name"},
        {"directory of another user", theirs / "dorvinax.log", "", theirs,
         "belongs to another user"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        extra_options_ = c.options;
        write_config(2);
        serve_over_http(2);
        set_option("log-file", c.log.string());
        fs::remove(root_ / "run.out");
        server_->clear_requests();
        EXPECT_EQ(run(), 255) << out();
        EXPECT_TRUE(victim_untouched()) << "written through " << c.log;
        EXPECT_TRUE(contains(out(), "The log file " + c.log.string() +
                                        " cannot be used: " + c.at.string() + " " + c.why))
            << out();
        expect_nothing_done(out());
    }
    EXPECT_TRUE(fs::is_symlink(shared_log));
    EXPECT_FALSE(fs::exists(shared / "dorvinax.log.001"));
}

// The start-up log beside the program, in an installation directory that a
// group may write: a link planted under its name is neither written by a
// start that fails (which says so on the console) nor removed by one that
// succeeds.
TEST_F(SettingsTrustTest, StartupLogLinkIsNeitherWrittenNorRemoved) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534 and make its files";
    group_dir(install_, kOtherUser);
    const fs::path startup = install_ / "dorvinax_startup.log";
    ASSERT_TRUE(as_other_user([&] { return symlink(victim_.c_str(), startup.c_str()) == 0; }));

    dvx_test::ProgramRun bad =
        run_program({"--config=" + config().string(), "--no-such-option"}, root_ / "mail");
    EXPECT_EQ(bad.status, 255) << bad.out;
    EXPECT_TRUE(victim_untouched()) << bad.out;
    EXPECT_TRUE(contains(
        bad.out, "The start-up log dorvinax_startup.log cannot be used: " + startup.string() +
                     " is a symbolic link of user nobody (65534)"))
        << bad.out;

    serve_over_http(1);
    EXPECT_EQ(run(), 0) << out();
    EXPECT_TRUE(holds(1)) << out();
    EXPECT_TRUE(victim_untouched());
    EXPECT_TRUE(fs::is_symlink(startup));
}

// A configuration that somebody else may have written chooses the servers,
// the signature check and the mail program: it is not read at all. The run
// names the file and what is wrong, ends with 255, fetches nothing, runs
// nothing and starts no mail program, whether the file was given or is the
// default one beside the program.
TEST_F(SettingsTrustTest, ConfigurationOthersCouldHaveWrittenIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of uid 65534";
    install_release_1();
    write_config(2);
    serve_over_http(2);
    // Mail on every outcome, through a program that records being started.
    const std::string conf = dvx_run::slurp(config()) + "notify-when=1\nmailer=sendmail\n" +
                             "sendmail-path=" + DVX_FAKE_SENDMAIL_PATH + "\n" +
                             "sendmail-arguments=-t -i\nemail-to=admin@example.com\n" +
                             "email-from=updater@example.com\n";
    const fs::path theirs = root_ / "home";
    fs::create_directories(theirs);
    ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);

    struct Case {
        const char *name;
        fs::path file;
        uid_t owner;
        mode_t mode;
        bool given;  // named by --config, else the default beside the program
        fs::path at;
        const char *why;
    };
    const Case cases[] = {
        {"everybody may write it", root_ / "site.conf", 0, 0666, true, root_ / "site.conf",
         "may be written by other users"},
        {"another user's in their directory", theirs / "site.conf", kOtherUser, 0644, true, theirs,
         "belongs to another user"},
        {"the default, everybody may write it", install_ / "dorvinax.conf", 0, 0666, false,
         install_ / "dorvinax.conf", "may be written by other users"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dvx_run::spit(c.file, conf);
        ASSERT_EQ(chown(c.file.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(c.file.c_str(), c.mode), 0);
        const fs::path record = root_ / "mail.txt";
        fs::remove(record);
        server_->clear_requests();
        std::vector<std::string> args;
        if (c.given) args.push_back("--config=" + c.file.string());
        dvx_test::ProgramRun r = run_program(args, record);
        EXPECT_EQ(r.status, 255) << r.out;
        // The file is named once: "it" where the fault is its own.
        const std::string at = c.at == c.file ? "it" : c.at.string();
        EXPECT_TRUE(contains(r.out, "The configuration file " + c.file.string() +
                                        " cannot be used: " + at + " " + c.why))
            << r.out;
        EXPECT_FALSE(fs::exists(record)) << "a mail program of the refused file ran\n" << r.out;
        expect_nothing_done(r.out);
        fs::remove(c.file);
    }
}

// An administrator's configuration and log in a directory that a group may
// write (Debian's /usr/local/etc is root:staff 2775) are used as always.
TEST_F(SettingsTrustTest, ConfigurationInAGroupWritableDirectoryIsUsed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another group";
    const struct group *staff = getgrnam("staff");
    const fs::path etc = group_dir(root_ / "etc", staff != nullptr ? staff->gr_gid : 50);
    serve_over_http(1);
    const fs::path conf = etc / "dorvinax.conf";
    dvx_run::spit(conf,
                  dvx_run::slurp(config()) + "log-file=" + (etc / "dorvinax.log").string() + "\n");
    ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
    EXPECT_EQ(wait_for(start({}, {}, conf)), 0) << out();
    EXPECT_TRUE(exactly(1)) << out();
    EXPECT_TRUE(contains(log_text(etc / "dorvinax.log"), "Updater version")) << out();
}

// Every directory from "/" to the configuration and the log is the
// administrator's: another user who owns a directory above them and puts a
// link there to a root-only directory (where a root file of the same name
// waits) never has root read that configuration or write that log. A link
// root made itself is followed.
TEST_F(SettingsTrustTest, LinksAboveTheConfigurationAndTheLogAreTheAdministrators) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534 and make its files";
    install_release_1();
    write_config(2);
    serve_over_http(2);
    const fs::path secret = root_ / "secret";
    fs::create_directories(secret);
    chmod(secret.c_str(), 0700);
    dvx_run::spit(secret / "dorvinax.log", "root's other log\n");
    const std::string conf = dvx_run::slurp(config());
    dvx_run::spit(secret / "site.conf", conf);
    const fs::path svc = root_ / "svc";
    fs::create_directories(svc / "logs");
    fs::create_directories(svc / "etc");
    ASSERT_EQ(chown(svc.c_str(), kOtherUser, kOtherUser), 0);
    // The service account swaps its own subdirectories for links.
    ASSERT_TRUE(as_other_user([&] {
        return rename((svc / "logs").c_str(), (svc / "old-logs").c_str()) == 0 &&
               symlink(secret.c_str(), (svc / "logs").c_str()) == 0 &&
               rename((svc / "etc").c_str(), (svc / "old-etc").c_str()) == 0 &&
               symlink(secret.c_str(), (svc / "etc").c_str()) == 0;
    }));
    // And a directory of root's reached through a link of that user's.
    const fs::path hop = root_ / "hop";
    fs::create_directories(hop);
    ASSERT_EQ(chown(hop.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_TRUE(
        as_other_user([&] { return symlink(secret.c_str(), (hop / "to-secret").c_str()) == 0; }));
    const fs::path via = root_ / "via";
    fs::create_symlink(hop / "to-secret", via);

    struct Case {
        const char *name;
        const char *option;  // "log-file" or "config"
        fs::path file;
        std::string said;
    };
    const Case cases[] = {
        {"log below another user's directory", "log-file", svc / "logs" / "dorvinax.log",
         "cannot be used: " + svc.string() + " belongs to another user"},
        {"configuration below another user's directory", "config", svc / "etc" / "site.conf",
         "cannot be used: " + svc.string() + " belongs to another user"},
        {"log through a root link into another user's link", "log-file", via / "dorvinax.log",
         "cannot be used: " + hop.string() + " belongs to another user"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dvx_run::spit(config(), conf);
        server_->clear_requests();
        std::vector<std::string> args;
        if (std::string(c.option) == "log-file") set_option("log-file", c.file.string());
        fs::remove(root_ / "run.out");
        dvx_test::ProgramRun r =
            std::string(c.option) == "config"
                ? run_program({"--config=" + c.file.string()}, root_ / "mail")
                : run_program({"--config=" + config().string()}, root_ / "mail");
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_TRUE(contains(r.out, c.said)) << r.out;
        EXPECT_FALSE(contains(r.out, "--help")) << r.out;
        EXPECT_EQ(dvx_run::slurp(secret / "dorvinax.log"), "root's other log\n");
        expect_nothing_done(r.out);
    }
}

// The layouts an administrator makes: /etc/dorvinax.conf as a link to the
// site's file, and a log that a rotation tool made root:adm 0664.
TEST_F(SettingsTrustTest, AnAdministratorsLinkAndAGroupWritableLogAreUsed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a log to another group";
    serve_over_http(1);
    const fs::path etc = root_ / "etc";
    fs::create_directories(etc / "dorvinax");
    const fs::path site = etc / "dorvinax" / "site.conf";
    const fs::path log = root_ / "log" / "dorvinax.log";
    fs::create_directories(log.parent_path());
    dvx_run::spit(log, "");
    ASSERT_EQ(chown(log.c_str(), 0, 4), 0);
    ASSERT_EQ(chmod(log.c_str(), 0664), 0);
    dvx_run::spit(site, dvx_run::slurp(config()) + "log-file=" + log.string() + "\n");
    ASSERT_EQ(chmod(site.c_str(), 0644), 0);
    fs::create_symlink("dorvinax/site.conf", etc / "dorvinax.conf");
    EXPECT_EQ(wait_for(start({}, {}, etc / "dorvinax.conf")), 0) << out();
    EXPECT_TRUE(exactly(1)) << out();
    EXPECT_TRUE(contains(log_text(log), "Updater version")) << out();
    EXPECT_TRUE(fs::is_symlink(etc / "dorvinax.conf"));
}

// A member of the log directory's group (the README's unprivileged check)
// made the site's log as its own: root neither writes nor stops at it, but
// replaces it with a log of its own and says whose it was.
TEST_F(SettingsTrustTest, AGroupMembersLogIsReplacedWithAWarning) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534 and make its files";
    serve_over_http(1);
    const fs::path logs = group_dir(root_ / "logs", kOtherUser);
    const fs::path log = logs / "dorvinax.log";
    ASSERT_TRUE(as_other_user([&] {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        return fd >= 0 && write(fd, "theirs\n", 7) == 7 && close(fd) == 0;
    }));
    set_option("log-file", log.string());
    EXPECT_EQ(run(), 0) << out();
    EXPECT_TRUE(exactly(1)) << out();
    struct stat st {};
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    const std::string text = log_text(log);
    EXPECT_TRUE(contains(text, "Updater version")) << text;
    EXPECT_TRUE(contains(text, "The log file " + log.string() + " belonged to user nobody (65534)"))
        << text;
    EXPECT_FALSE(contains(text, "theirs"));
}

}  // namespace
