// Test fixture for the notification mail: the program's log context on a
// catalogue made for the test, the ten mail settings, and the reader of the
// fake mail program's record.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/dstring.h"
#include "foundation/dynarray.h"
#include "logging/logcontext.h"
#include "logging/startup.h"
#include "mail/mail.h"
#include "mail/mail_types.h"
#include "tests/support/dstr.h"
#include "tests/support/tempdir.h"
#include "tests/unit/msgcat/catalogue_builder.h"

extern char **environ;

namespace mailtest {

// Every message the mail component logs, with its arguments in view.
inline constexpr const char *kCatalogue =
    "2\t2\tM2\tWRITE-FAILED [%1] [%2]\n"
    "151\t4\tM151\tSTART-FAILED [%1%2%3] [%4]\n"
    "1000\t0\tM1000\tUNKNOWN-MAILER\n"
    "1001\t1\tM1001\tMAIL-SENT [%1]\n"
    "1002\t1\tM1002\tSETTING-MISSING [%1]\n"
    "1003\t1\tM1003\tSETTING-REFUSED [%1]\n"
    "1005\t1\tM1005\tMAILER-EXIT [%1]\n"
    "1008\t1\tM1008\tSMTP-FAILED [%1]\n";

// What the fake mail program saw.
struct Record {
    bool present = false;
    std::vector<std::string> argv;
    std::string fds;  // descriptors beyond 0 to 2, blank-separated
    std::string input;
};

inline Record read_record(const std::string &path) {
    Record r;
    std::string raw;
    if (!dvx_test::read_file(path, &raw)) return r;
    size_t pos = 0;
    auto line = [&]() {
        size_t eol = raw.find('\n', pos);
        if (eol == std::string::npos) eol = raw.size();
        std::string out = raw.substr(pos, eol - pos);
        pos = eol + 1;
        return out;
    };
    std::string first = line();
    if (first.rfind("argc ", 0) != 0) return r;
    int argc = int(std::strtol(first.c_str() + 5, nullptr, 10));
    for (int i = 0; i < argc; ++i) {
        // "arg <length> <bytes>": the bytes may hold anything but a line feed.
        size_t space = raw.find(' ', pos + 4);
        size_t length = std::strtoul(raw.c_str() + pos + 4, nullptr, 10);
        r.argv.push_back(raw.substr(space + 1, length));
        pos = space + 1 + length + 1;
    }
    std::string fds = line();
    r.fds = fds.size() > 4 ? fds.substr(4) : "";
    std::string in = line();
    size_t length = std::strtoul(in.c_str() + 6, nullptr, 10);
    r.input = raw.substr(pos, length);
    r.present = true;
    return r;
}

class MailFixture : public ::testing::Test {
   protected:
    void SetUp() override {
        // The program ignores SIGPIPE for good; so does its test.
        signal(SIGPIPE, SIG_IGN);
        if (!foundation_is_initialized()) {
            ASSERT_EQ(foundation_initialize(FOUNDATION_WITH_LOGGER, nullptr, nullptr, nullptr), 0);
            started_ = true;
        }
        ASSERT_TRUE(dir_.ok());
        catalogue_ = cattest::build_catalogue(dir_, "msg", catalogue_text_);
        ASSERT_FALSE(catalogue_.empty());

        log_file_ = dstr_new_cstr(dir_.file("main.log").c_str());
        log_settings_.error_list = &errors_;
        log_settings_.log_file = &log_file_;
        log_settings_.message_file = catalogue_.c_str();
        log_settings_.default_log_file = "dorvinax.log";
        log_settings_.startup_log_file = "unused_startup.log";
        log_settings_.source = "UPD";
        errors_ = arr_str_new(0);
        ASSERT_EQ(log_init(log_global_context(), &log_settings_), 0);
        ASSERT_EQ(log_open_main(log_global_context()), 0);

        record_ = dir_.file("record.txt");
        setenv("FAKE_SENDMAIL_RECORD", record_.c_str(), 1);
        unsetenv("FAKE_SENDMAIL_EXIT");
        unsetenv("FAKE_SENDMAIL_EARLY");
    }
    void TearDown() override {
        unsetenv("FAKE_SENDMAIL_RECORD");
        unsetenv("FAKE_SENDMAIL_EXIT");
        unsetenv("FAKE_SENDMAIL_EARLY");
        if (log_global_context()->settings == &log_settings_) log_shutdown(log_global_context());
        arr_destroy(errors_);
        dstr_release(&log_file_);
        if (started_) foundation_terminate();
    }

    // The main log as UTF-8 (UTF-16LE after its mark).
    std::string log_text() const {
        std::string raw;
        if (!dvx_test::read_file(dstr_cstr(log_file_), &raw) || raw.size() < 2) return "";
        std::u16string wide;
        for (size_t i = 2; i + 1 < raw.size(); i += 2)
            wide.push_back(char16_t(uint8_t(raw[i]) | (uint8_t(raw[i + 1]) << 8)));
        return dvx_test::utf8(wide.c_str());
    }
    bool logged(const std::string &text) const {
        return log_text().find(text) != std::string::npos;
    }
    // The ERROR texts collected so far.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < arr_count(errors_); ++i) out.push_back(arr_str_get_cstr(errors_, i));
        return out;
    }
    Record record() const { return read_record(record_); }

    // The settings the composer hands over, pointing into this fixture.
    dvx_test::Str mailer_{"sendmail"};
    dvx_test::Str arguments_{"-t -i"};
#ifdef DVX_FAKE_SENDMAIL_PATH
    dvx_test::Str path_{DVX_FAKE_SENDMAIL_PATH};
#else
    dvx_test::Str path_{"/nonexistent/fake_sendmail"};
#endif
    dvx_test::Str server_{"127.0.0.1"};
    dvx_test::Str user_;
    dvx_test::Str password_;
    dvx_test::Str attachment_;
    uint8_t auth_ = 0;
    int32_t port_ = 25;
    int32_t timeout_ = 10;
    MailSettings settings_{mailer_.addr(), arguments_.addr(), path_.addr(),       server_.addr(),
                           user_.addr(),   password_.addr(),  attachment_.addr(), &auth_,
                           &port_,         &timeout_};

    // Fills the message of a mail the way the composer does.
    static void fill(NotificationMail *mail, const char *from, const char *to, const char *subject,
                     const char *body) {
        dstr_assign_cstr(&mail->message->from, from);
        dstr_assign_cstr(&mail->message->to, to);
        dstr_assign_cstr(&mail->message->subject, subject);
        dstr_assign_cstr(&mail->message->body, body);
    }

    // A fixture whose tests log more messages names its own catalogue
    // source before SetUp.
    const char *catalogue_text_ = kCatalogue;
    bool started_ = false;
    dvx_test::TempDir dir_{"dvx-mail-"};
    std::string catalogue_;
    std::string record_;
    DynString log_file_ = dstr_empty_block;
    StrArray *errors_ = nullptr;
    LogSettings log_settings_{};
};

}  // namespace mailtest
