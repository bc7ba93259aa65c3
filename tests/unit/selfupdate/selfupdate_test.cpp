// The self-update: the settings file written for and read by the new updater,
// the relaunch of a real child with its exact argument vector and exit code,
// and the host's view through upd_get_info.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dvx_msgids.h"
#include "foundation/encoding.h"
#include "sys/codec.h"
#include "tests/support/dstr.h"
#include "tests/support/library_scope.h"
#include "tests/support/module_host.h"
#include "tests/support/tempdir.h"
#include "updater/updatelib/UpdateCheck.h"
#include "updateapi/UpdateLib.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateSelfUpdate.h"
#include "updater/updatelib/UpdateSelfUpdate_int.h"
#include "updater/updatelib/UpdateSession.h"

#ifndef DVX_CHILD_PATH
#define DVX_CHILD_PATH DVX_BINARY_DIR "/tests/tools/child_programs/dvx_child"
#endif

namespace {

using namespace module_host;

std::string utf16le(const std::string &utf8) {
    std::string out;
    for (char16_t u : wide(utf8)) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

using dvx_test::from_utf16le;

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> strings(const StrArray *a) {
    std::vector<std::string> out;
    for (size_t i = 0; i < arr_count(a); ++i) out.emplace_back(arr_str_get_cstr(a, i));
    return out;
}

// The vector the child wrote: "length:bytes" per argument, one per line.
std::vector<std::string> read_args(const std::string &path) {
    std::string data;
    std::vector<std::string> out;
    if (!dvx_test::read_file(path, &data)) return out;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t colon = data.find(':', pos);
        size_t len = std::strtoul(data.c_str() + pos, nullptr, 10);
        out.push_back(data.substr(colon + 1, len));
        pos = colon + 1 + len + 1;
    }
    return out;
}

std::vector<std::string> g_own_args;
bool fake_argv(std::vector<std::string> *args) {
    *args = g_own_args;
    return true;
}

class SelfUpdateTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(library_.start());
        ASSERT_TRUE(dir_.ok());
        g_messages.clear();
        upd_settings_defaults(&settings_);
        settings_.flags |= UPD_SETTINGS_OWNS_STRINGS;
        set(&UpdateSettings::temp_dir, dir_.path());
        set(&UpdateSettings::install_dir, dir_.file("install"));
        set(&UpdateSettings::program_path, DVX_CHILD_PATH);
        set(&UpdateSettings::backup_dir, dir_.file("backup"));
        selfupd_set_argv_fn(fake_argv);
    }
    // The journal as a new updater leaves it when it has finished its part
    // with code (or, with an empty code, before it has).
    void journal_ending(const std::string &code) {
        std::filesystem::create_directories(dir_.file("backup"));
        std::string text = "DVXJOURNAL 2\n";
        if (!code.empty()) text += "E\t" + code + "\n";
        ASSERT_TRUE(dir_.write("backup/dorvinax_journal.txt", text));
    }
    void TearDown() override {
        selfupd_set_argv_fn(nullptr);
        unsetenv("DVX_CHILD_ARGS_FILE");
        if (session_ != nullptr) upd_session_destroy(&session_);
        upd_settings_free(&settings_);
        library_.stop();
    }
    void set(char16_t *UpdateSettings::*field, const std::string &value) {
        ASSERT_EQ(upd_set_wide_string(&(settings_.*field), wide(value).c_str()), 0);
    }
    UpdateSession *create() {
        if (session_ != nullptr) upd_session_destroy(&session_);
        EXPECT_EQ(upd_session_create(&session_, &kCallbacks, &settings_), 0);
        return session_;
    }
    static void push(StrArray *a, const std::string &text) {
        DynString s = dstr_new_cstr(text.c_str());
        arr_push(a, s);
        dstr_release(&s);
    }
    std::string relaunch_args() const { return dstr_cstr(session_->config->relaunch_arguments); }

    dvx_test::LibraryScope library_;
    dvx_test::TempDir dir_;
    UpdateSettings settings_{};
    UpdateSession *session_ = nullptr;
};

TEST_F(SelfUpdateTest, WrittenFileIsReadBackByTheNewUpdater) {
    // Old files with non-ASCII names, a blank and an equals sign in the path.
    std::vector<std::string> old = {dir_.file("bäck/dvx€.exe"), dir_.file("bäck/a=b 😀.dll")};
    for (const std::string &p : old) ASSERT_TRUE(dir_.write(p.substr(dir_.path().size() + 1), "x"));
    set(&UpdateSettings::relaunch_arguments, " \"--x\"");
    UpdateSession *s = create();
    for (const std::string &p : old) push(s->selfupdate_files, p);
    push(s->files_to_update, "dvx.exe 1.0.0.1");
    push(s->files_to_update, "Ünïcode.dat");

    ASSERT_EQ(selfupd_write_settings(s), 0);
    std::string path = dir_.file("selfUpdateSettings.txt");
    EXPECT_EQ(relaunch_args(), " \"--x\" \"--selfupdate-settings-file=" + path + "\"");
    std::string bytes;
    ASSERT_TRUE(dvx_test::read_file(path, &bytes));
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(from_utf16le(bytes.substr(2)),
              "FILE_TO_REMOVE=" + old[0] + "\r\nFILE_TO_REMOVE=" + old[1] +
                  "\r\nUPDATED_FILE=dvx.exe 1.0.0.1\r\nUPDATED_FILE=Ünïcode.dat\r\n");

    // The new updater: its check reads the file through the hook.
    set(&UpdateSettings::selfupdate_settings_file, path);
    s = create();
    EXPECT_EQ(session_selfupdate_settings_hook(s), APR_EOF);
    // The old updater's backups stay: the updater that relaunched this one
    // restores from them should this one fail, and removes them otherwise.
    for (const std::string &p : old) EXPECT_TRUE(exists(p)) << p;
    EXPECT_EQ(strings(s->files_to_update),
              (std::vector<std::string>{"dvx.exe 1.0.0.1", "Ünïcode.dat"}));

    FileListNode *list = nullptr;
    ASSERT_EQ(upd_get_info(s, 1, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::u16string(list->text), u"dvx.exe 1.0.0.1");
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(std::u16string(list->next->text), u"Ünïcode.dat");
    EXPECT_EQ(list->next->next, nullptr);
    EXPECT_EQ(upd_free_string_list(0, &list), 0);
    EXPECT_NE(list, nullptr);
    EXPECT_EQ(upd_free_string_list(1, &list), 0);
    EXPECT_EQ(list, nullptr);
}

TEST_F(SelfUpdateTest, NothingToHandOverWritesNoFileAndNoOption) {
    set(&UpdateSettings::relaunch_arguments, " \"--a\"");
    UpdateSession *s = create();
    EXPECT_EQ(selfupd_write_settings(s), 0);
    EXPECT_FALSE(exists(dir_.file("selfUpdateSettings.txt")));
    EXPECT_EQ(relaunch_args(), " \"--a\"");
}

TEST_F(SelfUpdateTest, UnwritableFileIsReportedAndAddsNoOption) {
    ASSERT_TRUE(dir_.write("plain", "a regular file, not a directory"));
    set(&UpdateSettings::temp_dir, dir_.file("plain"));
    UpdateSession *s = create();
    push(s->files_to_update, "x.dll");
    EXPECT_EQ(selfupd_write_settings(s), UPD_ERR_WRITE_SELFUPDATE);
    EXPECT_TRUE(has_message(MSG_OPEN_FAILED.id));
    EXPECT_TRUE(has_message(MSG_SELFUPDATE_WRITE.id));
    EXPECT_EQ(relaunch_args(), "");
}

// Reading files written by the test, with and without the mark.
struct ReadCase {
    const char *name;
    bool mark;
    std::string text;  // UTF-8, written as UTF-16LE
    std::vector<std::string> updated;
    std::vector<std::string> removed;  // names below the directory that must be gone
    std::vector<std::string> kept;     // names that must still exist
};

TEST_F(SelfUpdateTest, ReadingHandlesMarksKeysAndLineEnds) {
    std::string d = dir_.path();
    std::vector<ReadCase> cases = {
        {"no mark",
         false,
         "UPDATED_FILE=a.dll\r\nFILE_TO_REMOVE=" + d + "/r1\r\n",
         {"a.dll"},
         {"r1"},
         {}},
        {"mark, unknown key, line without '='",
         true,
         "OTHER=x\r\ngarbage line\r\nUPDATED_FILE=b.dll  \r\n",
         {"b.dll"},
         {},
         {}},
        {"last line without line feed is ignored",
         true,
         "UPDATED_FILE=c.dll\nUPDATED_FILE=d.dll",
         {"c.dll"},
         {},
         {}},
        {"carriage return is not part of the path",
         true,
         "FILE_TO_REMOVE=" + d + "/r2\r\n",
         {},
         {"r2"},
         {"r2\r"}},
        {"key is exact",
         true,
         "file_to_remove=" + d + "/r3\r\nUPDATED_FILE =e\r\n",
         {},
         {},
         {"r3"}},
        {"backslashes become separators",
         true,
         "FILE_TO_REMOVE=" + d + "\\sub\\r4\r\n",
         {},
         {"sub/r4"},
         {}},
        {"missing file to remove is quiet",
         true,
         "FILE_TO_REMOVE=" + d + "/never\r\nUPDATED_FILE=f\r\n",
         {"f"},
         {},
         {}},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        g_messages.clear();
        for (const char *n : {"r1", "r2", "r2\r", "r3", "sub/r4"}) ASSERT_TRUE(dir_.write(n, "x"));
        std::string content = (c.mark ? std::string("\xFF\xFE") : std::string()) + utf16le(c.text);
        ASSERT_TRUE(dir_.write("in.txt", content));
        set(&UpdateSettings::selfupdate_settings_file, dir_.file("in.txt"));
        UpdateSession *s = create();
        EXPECT_EQ(selfupd_read_settings(s), APR_EOF);
        EXPECT_EQ(strings(s->files_to_update), c.updated);
        // Named files to remove are left to the updater that relaunched this one.
        for (const std::string &n : c.removed) EXPECT_TRUE(exists(dir_.file(n))) << n;
        for (const std::string &n : c.kept) EXPECT_TRUE(exists(dir_.file(n))) << n;
        EXPECT_TRUE(g_messages.empty());
    }
}

TEST_F(SelfUpdateTest, LinesAndCharactersCutByAReadAreReadWhole) {
    // 2,046 bytes per read: put a line across the first boundary, then a
    // surrogate pair and an odd split across the second one.
    std::string first = "UPDATED_FILE=" + std::string(1500, 'a') + "\r\n";  // 1,515 units
    std::string second = "UPDATED_FILE=" + std::string(1509, 'b') + "😀z\r\n";
    std::string content = "\xFF\xFE" + utf16le(first + second);
    ASSERT_TRUE(dir_.write("in.txt", content));
    set(&UpdateSettings::selfupdate_settings_file, dir_.file("in.txt"));
    UpdateSession *s = create();
    EXPECT_EQ(selfupd_read_settings(s), APR_EOF);
    std::vector<std::string> got = strings(s->files_to_update);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string(1500, 'a'));
    EXPECT_EQ(got[1], std::string(1509, 'b') + "😀z");

    // Every position of the pair relative to the read boundary.
    for (size_t pad = 1000; pad < 1030; ++pad) {
        SCOPED_TRACE(pad);
        std::string line = "UPDATED_FILE=" + std::string(pad, 'c') + "😀\r\n";
        ASSERT_TRUE(dir_.write("in2.txt", "\xFF\xFE" + utf16le(line)));
        set(&UpdateSettings::selfupdate_settings_file, dir_.file("in2.txt"));
        s = create();
        EXPECT_EQ(selfupd_read_settings(s), APR_EOF);
        EXPECT_EQ(strings(s->files_to_update),
                  std::vector<std::string>{std::string(pad, 'c') + "😀"});
    }
}

TEST_F(SelfUpdateTest, ALineThatNeverEndsIsIgnoredAfterTheLinesBeforeIt) {
    // Over a thousand reads of one line without a line feed (the reader
    // keeps to linear time here: bench/local_readers times 80 MB).
    std::string text = "UPDATED_FILE=a.dll\r\nUPDATED_FILE=" + std::string(2u << 20, 'x');
    ASSERT_TRUE(dir_.write("long.txt", "\xFF\xFE" + utf16le(text)));
    set(&UpdateSettings::selfupdate_settings_file, dir_.file("long.txt"));
    UpdateSession *s = create();
    EXPECT_EQ(selfupd_read_settings(s), APR_EOF);
    EXPECT_EQ(strings(s->files_to_update), std::vector<std::string>{"a.dll"});
    // Ended at last, the same line is read whole.
    ASSERT_TRUE(dir_.write("long.txt", "\xFF\xFE" + utf16le(text + "\r\n")));
    s = create();
    EXPECT_EQ(selfupd_read_settings(s), APR_EOF);
    std::vector<std::string> got = strings(s->files_to_update);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], std::string(2u << 20, 'x'));
}

TEST_F(SelfUpdateTest, UnreadableFilesGive574) {
    ASSERT_TRUE(dir_.write("one", "\xFF"));
    for (const std::string &p : {dir_.file("absent"), dir_.file("one"), dir_.path()}) {
        SCOPED_TRACE(p);
        set(&UpdateSettings::selfupdate_settings_file, p);
        UpdateSession *s = create();
        EXPECT_EQ(selfupd_read_settings(s), UPD_ERR_READ_SELFUPDATE);
        EXPECT_EQ(arr_count(s->files_to_update), 0u);
    }
}

TEST_F(SelfUpdateTest, RelaunchKeepsTheOwnArgumentVectorExactly) {
    g_own_args = {"a b", "quo\"te", "back\\", "ü€", "", "--z=\"q\""};
    set(&UpdateSettings::relaunch_arguments, selfupd_argument_text(g_own_args));
    dvx_test::TempDir spaced("dvx test dir ");
    set(&UpdateSettings::temp_dir, spaced.path());
    UpdateSession *s = create();
    push(s->files_to_update, "x.dll");
    ASSERT_TRUE(dstr_append_cstr(&s->config->relaunch_arguments,
                                 " --no-selfupdate --skip-master-file --log-append"));
    ASSERT_EQ(selfupd_write_settings(s), 0);
    std::string args_file = dir_.file("argv.txt");
    setenv("DVX_CHILD_ARGS_FILE", args_file.c_str(), 1);
    s->relaunch_exit_code = 77;
    journal_ending("0");
    DynString name = dstr_new_cstr("SELFUPDATE");
    DynString program = dstr_new_cstr(DVX_CHILD_PATH);
    EXPECT_EQ(selfupd_relaunch(s, name, program, s->config->relaunch_arguments), 0);
    EXPECT_EQ(s->relaunch_exit_code, 0);
    std::vector<std::string> expected = {DVX_CHILD_PATH};
    expected.insert(expected.end(), g_own_args.begin(), g_own_args.end());
    for (const char *a : {"--no-selfupdate", "--skip-master-file", "--log-append"})
        expected.emplace_back(a);
    expected.push_back("--selfupdate-settings-file=" + spaced.path() + "/selfUpdateSettings.txt");
    EXPECT_EQ(read_args(args_file), expected);

    // A host whose argument text is not this process's own: the text is split.
    g_own_args = {"other"};
    EXPECT_EQ(selfupd_relaunch(s, name, program, s->config->relaunch_arguments), 0);
    std::vector<std::string> got = read_args(args_file);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], DVX_CHILD_PATH);
    EXPECT_EQ(got[1], "a b");
    EXPECT_EQ(got.back(),
              "--selfupdate-settings-file=" + spaced.path() + "/selfUpdateSettings.txt");
    dstr_release(&name);
    dstr_release(&program);
}

TEST_F(SelfUpdateTest, RelaunchUsesTheProcessesOwnArgumentsByDefault) {
    selfupd_set_argv_fn(nullptr);
    std::string cmdline;
    ASSERT_TRUE(dvx_test::read_file("/proc/self/cmdline", &cmdline));
    std::vector<std::string> own;
    for (size_t pos = cmdline.find('\0') + 1; pos < cmdline.size();) {
        size_t end = cmdline.find('\0', pos);
        own.push_back(cmdline.substr(pos, end - pos));
        pos = end + 1;
    }
    set(&UpdateSettings::relaunch_arguments, selfupd_argument_text(own));
    UpdateSession *s = create();
    ASSERT_TRUE(dstr_append_cstr(&s->config->relaunch_arguments, " --log-append"));
    std::string args_file = dir_.file("argv.txt");
    setenv("DVX_CHILD_ARGS_FILE", args_file.c_str(), 1);
    DynString name = dstr_new_cstr("SELFUPDATE");
    DynString program = dstr_new_cstr(DVX_CHILD_PATH);
    EXPECT_EQ(selfupd_relaunch(s, name, program, s->config->relaunch_arguments), 0);
    std::vector<std::string> expected = {DVX_CHILD_PATH};
    expected.insert(expected.end(), own.begin(), own.end());
    expected.emplace_back("--log-append");
    EXPECT_EQ(read_args(args_file), expected);
    dstr_release(&name);
    dstr_release(&program);
}

TEST_F(SelfUpdateTest, ExitCodeOfTheNewUpdaterReachesTheHost) {
    struct Case {
        const char *code;
        int32_t expected;
    };
    for (const Case &c : {Case{"0", 0}, Case{"1", 1}, Case{"3", 3}, Case{"255", -1}}) {
        SCOPED_TRACE(c.code);
        g_own_args = {"exit", c.code};
        set(&UpdateSettings::relaunch_arguments, selfupd_argument_text(g_own_args));
        UpdateSession *s = create();
        ASSERT_TRUE(dstr_append_cstr(&s->config->relaunch_arguments,
                                     " --no-selfupdate --skip-master-file --log-append"));
        journal_ending(c.code);
        DynString name = dstr_new_cstr("SELFUPDATE");
        DynString program = dstr_new_cstr(DVX_CHILD_PATH);
        EXPECT_EQ(selfupd_relaunch(s, name, program, s->config->relaunch_arguments), 0);
        int32_t code = 12345;
        EXPECT_EQ(upd_get_info(s, 0, &code), 0);
        EXPECT_EQ(code, c.expected);
        dstr_release(&name);
        dstr_release(&program);
    }
}

// A program that exits 0 or 1 without the end record an updater writes into
// the journal is no updater: the relaunch failed, and the message names it.
TEST_F(SelfUpdateTest, AnEndWithoutItsJournalRecordIsAFailedRelaunch) {
    for (const char *exit_code : {"0", "1"}) {
        SCOPED_TRACE(exit_code);
        g_messages.clear();
        g_own_args = {"exit", exit_code};
        set(&UpdateSettings::relaunch_arguments, selfupd_argument_text(g_own_args));
        UpdateSession *s = create();
        ASSERT_TRUE(dstr_append_cstr(&s->config->relaunch_arguments, " --no-selfupdate"));
        journal_ending("");
        DynString name = dstr_new_cstr("SELFUPDATE");
        DynString program = dstr_new_cstr(DVX_CHILD_PATH);
        EXPECT_EQ(selfupd_relaunch(s, name, program, s->config->relaunch_arguments), 0);
        EXPECT_EQ(s->relaunch_exit_code, -1);
        EXPECT_FALSE(selfupd_relaunch_succeeded(s));
        bool named = false;
        for (const auto &m : g_messages)
            named = named || (m.id == MSG_RELAUNCH_UNFINISHED.id && !m.args.empty() &&
                              m.args[0] == DVX_CHILD_PATH);
        EXPECT_TRUE(named);
        dstr_release(&name);
        dstr_release(&program);
    }
}

// The files the new updater named go with the end record they were written
// with: an "E" line without a number ends nothing, and the names written
// with it are no run's.
TEST_F(SelfUpdateTest, NamedFilesAreThoseOfTheLastWholeEndRecord) {
    struct Case {
        const char *records;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"U\ta.dll\nE\t0\nU\tb.dll\nE\tx\n", {"a.dll"}},
        {"U\ta.dll\nE\t0\nU\tb.dll\nE\t\n", {"a.dll"}},
        {"U\ta.dll\nE\tx\nU\tb.dll\nE\t0\n", {"b.dll"}},
        {"U\ta.dll\nU\tc.dll\nE\t0\nU\tb.dll\n", {"a.dll", "c.dll"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.records);
        g_own_args = {"exit", "0"};
        set(&UpdateSettings::relaunch_arguments, selfupd_argument_text(g_own_args));
        UpdateSession *s = create();
        ASSERT_TRUE(dstr_append_cstr(&s->config->relaunch_arguments,
                                     " --no-selfupdate --skip-master-file --log-append"));
        push(s->files_to_update, "before.dll");
        std::filesystem::create_directories(dir_.file("backup"));
        ASSERT_TRUE(
            dir_.write("backup/dorvinax_journal.txt", std::string("DVXJOURNAL 2\n") + c.records));
        DynString name = dstr_new_cstr("SELFUPDATE");
        DynString program = dstr_new_cstr(DVX_CHILD_PATH);
        EXPECT_EQ(selfupd_relaunch(s, name, program, s->config->relaunch_arguments), 0);
        EXPECT_TRUE(selfupd_relaunch_succeeded(s));
        EXPECT_EQ(strings(s->files_to_update), c.files);
        dstr_release(&name);
        dstr_release(&program);
    }
}

TEST_F(SelfUpdateTest, RelaunchThatCannotStartGives570) {
    g_own_args = {};
    UpdateSession *s = create();
    s->relaunch_exit_code = 5;
    DynString name = dstr_new_cstr("SELFUPDATE");
    std::string missing = dir_.file("no-such-updater");
    DynString program = dstr_new_cstr(missing.c_str());
    EXPECT_EQ(selfupd_relaunch(s, name, program, s->config->relaunch_arguments), UPD_ERR_PROGRAM);
    EXPECT_EQ(s->relaunch_exit_code, 5);
    EXPECT_TRUE(has_message(MSG_PROGRAM_CREATE.id));
    dstr_release(&name);
    dstr_release(&program);
}

TEST_F(SelfUpdateTest, InfoCallsRefuseBadArguments) {
    UpdateSession *s = create();
    int32_t code = 0;
    FileListNode *list = reinterpret_cast<FileListNode *>(0x1);
    EXPECT_EQ(upd_get_info(nullptr, 0, &code), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_get_info(s, 0, nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_get_info(s, 9, &list), 0);
    EXPECT_EQ(list, reinterpret_cast<FileListNode *>(0x1));
    EXPECT_EQ(upd_get_info(s, 1, &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(upd_free_string_list(1, nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_free_string_list(1, &list), 0);
}

TEST(SelfUpdateUninitialised, GetInfoRefusesBeforeInit) {
    upd_terminate();
    int32_t code = 0;
    EXPECT_EQ(upd_get_info(nullptr, 0, &code), UPD_ERR_NOT_INITIALIZED);
}

}  // namespace
