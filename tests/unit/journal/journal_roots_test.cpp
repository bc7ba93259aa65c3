// The directories below which journal records may name targets, as a
// session with the administrator's variables gives them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/dstring.h"
#include "foundation/namemap.h"
#include "tests/support/library_scope.h"
#include "tests/support/module_host.h"
#include "tests/support/tempdir.h"
#include "updateapi/UpdateLib.h"
#include "updater/updatelib/UpdateJournal.h"
#include "updater/updatelib/UpdateSession.h"

namespace {

using namespace module_host;

bool holds(const std::vector<std::string> &roots, const std::string &root) {
    for (const std::string &r : roots)
        if (r == root) return true;
    return false;
}

class JournalRootsTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(library_.start());
        ASSERT_TRUE(dir_.ok());
        upd_settings_defaults(&settings_);
        settings_.flags |= UPD_SETTINGS_OWNS_STRINGS;
        set(&UpdateSettings::temp_dir, dir_.path());
        set(&UpdateSettings::install_dir, dir_.file("install"));
        set(&UpdateSettings::backup_dir, dir_.file("backup"));
    }
    void TearDown() override {
        if (session_ != nullptr) upd_session_destroy(&session_);
        upd_settings_free(&settings_);
        library_.stop();
    }
    void set(char16_t *UpdateSettings::*field, const std::string &value) {
        ASSERT_EQ(upd_set_wide_string(&(settings_.*field), wide(value).c_str()), 0);
    }
    // The roots of a session whose program is program and whose one
    // variable has value.
    std::vector<std::string> roots(const std::string &program, const std::string &value) {
        set(&UpdateSettings::program_path, program);
        if (session_ != nullptr) upd_session_destroy(&session_);
        EXPECT_EQ(upd_session_create(&session_, &kCallbacks, &settings_), 0);
        if (session_ == nullptr) return {};
        DynString n = dstr_new_cstr("DATA"), v = dstr_new_cstr(value.c_str());
        EXPECT_EQ(map_set(session_->config->variables, n, v, false, false), 0);
        dstr_release(&n);
        dstr_release(&v);
        return journal_roots(session_);
    }

    dvx_test::LibraryScope library_;
    dvx_test::TempDir dir_;
    UpdateSettings settings_{};
    UpdateSession *session_ = nullptr;
};

// A relative variable names a directory below the program's, with one
// separator between them wherever the program lies: a program directly
// under "/" included, whose records would otherwise all be refused.
TEST_F(JournalRootsTest, RelativeVariableLiesBelowTheProgramDirectory) {
    struct Case {
        const char *program;
        const char *value;
        const char *root;
    };
    const Case cases[] = {
        {"/dorvinax", "data", "/data"},
        {"/dorvinax", "data/sub/", "/data/sub"},
        {"/opt/app/dorvinax", "data", "/opt/app/data"},
        {"/opt/app/dorvinax", "data\\sub", "/opt/app/data/sub"},
        {"/dorvinax", "/srv/data", "/srv/data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.value);
        std::vector<std::string> got = roots(c.program, c.value);
        EXPECT_TRUE(holds(got, c.root));
        for (const std::string &r : got) EXPECT_EQ(r.find("//"), std::string::npos) << r;
    }
}

}  // namespace
