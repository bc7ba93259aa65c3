// The self-update: the relaunch of a real child with its exact argument
// vector, the verdict on its end from its exit code and the journal, the
// settings file of an updater of an earlier release, and the host's view
// through upd_get_info.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dvx_msgids.h"
#include "tests/support/dstr.h"
#include "tests/support/library_scope.h"
#include "tests/support/module_host.h"
#include "tests/support/tempdir.h"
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
    // The first updater's own arguments, which the new one is started with.
    void own_arguments(const std::vector<std::string> &own) {
        std::vector<const char *> args;
        for (const std::string &a : own) args.push_back(a.c_str());
        ASSERT_EQ(
            upd_set_argv(&settings_.relaunch_argv, static_cast<int>(args.size()), args.data()), 0);
    }
    // Relaunches the child as the new updater; its result.
    int relaunch(UpdateSession *s, const std::string &program = DVX_CHILD_PATH) {
        DynString name = dstr_new_cstr("SELFUPDATE");
        DynString path = dstr_new_cstr(program.c_str());
        int rc = selfupd_relaunch(s, name, path);
        dstr_release(&name);
        dstr_release(&path);
        return rc;
    }

    dvx_test::LibraryScope library_;
    dvx_test::TempDir dir_;
    UpdateSettings settings_{};
    UpdateSession *session_ = nullptr;
};

// The new updater gets the first one's arguments element by element,
// whatever they hold, then the relaunch options, each one element; before
// a lone "--", which ends option recognition.
TEST_F(SelfUpdateTest, RelaunchKeepsTheOwnArgumentVectorExactly) {
    const std::string options[] = {"--no-selfupdate", "--skip-master-file", "--log-append"};
    struct Case {
        const char *name;
        std::vector<std::string> own;
        size_t options_at;  // where in own the options go
    } cases[] = {
        {"odd bytes",
         {"a b", "quo\"te", "back\\", "\\\"", "\xc3\xbc\xe2\x82\xac", "", "--z=\"q\"", "\xff",
          "--temp-dir=/tmp/dor\"q/x y\\"},
         9},
        {"none", {}, 0},
        {"a lone --", {"--config=/c", "--", "--not-an-option"}, 1},
    };
    std::string args_file = dir_.file("argv.txt");
    setenv("DVX_CHILD_ARGS_FILE", args_file.c_str(), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        own_arguments(c.own);
        UpdateSession *s = create();
        journal_ending("0");
        std::vector<std::string> expected = {DVX_CHILD_PATH};
        expected.insert(expected.end(), c.own.begin(), c.own.begin() + c.options_at);
        expected.insert(expected.end(), std::begin(options), std::end(options));
        expected.insert(expected.end(), c.own.begin() + c.options_at, c.own.end());
        DynString program = dstr_new_cstr(DVX_CHILD_PATH);
        EXPECT_EQ(selfupd_relaunch_argv(s, program), expected);
        dstr_release(&program);
        std::filesystem::remove(args_file);
        EXPECT_EQ(relaunch(s), 0);
        EXPECT_EQ(s->relaunch_exit_code, 0);
        EXPECT_EQ(read_args(args_file), expected);
        // Nothing but the vector goes to the new updater: no file is left
        // in the download directory for it.
        EXPECT_FALSE(std::filesystem::exists(dir_.file("selfUpdateSettings.txt")));
    }
}

// The host's list is the first updater's own: the files its check found.
TEST_F(SelfUpdateTest, TheHostGetsTheFilesOfTheCheck) {
    UpdateSession *s = create();
    for (const char *name : {"dvx.exe 1.0.0.1",
                             "\xc3\x9cn\xc3\xaf"
                             "code.dat"}) {
        DynString text = dstr_new_cstr(name);
        arr_push(s->files_to_update, text);
        dstr_release(&text);
    }
    FileListNode *list = nullptr;
    ASSERT_EQ(upd_get_info(s, UPD_INFO_UPDATED_FILES, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::u16string(list->text), u"dvx.exe 1.0.0.1");
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(std::u16string(list->next->text), u"\u00dcn\u00efcode.dat");
    EXPECT_EQ(list->next->next, nullptr);
    EXPECT_EQ(upd_free_string_list(static_cast<UpdInfoRequest>(0), &list), 0);
    EXPECT_NE(list, nullptr);
    EXPECT_EQ(upd_free_string_list(UPD_INFO_UPDATED_FILES, &list), 0);
    EXPECT_EQ(list, nullptr);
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

// The file an updater of an earlier release hands over: UPDATED_FILE values
// are taken, FILE_TO_REMOVE names are left to that updater, every other
// line is ignored.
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
    // Ended at last, the line is still longer than any path: it is left out,
    // and the line after it is read.
    ASSERT_TRUE(dir_.write("long.txt", "\xFF\xFE" + utf16le(text + "\r\nUPDATED_FILE=b.dll\r\n")));
    s = create();
    EXPECT_EQ(selfupd_read_settings(s), APR_EOF);
    EXPECT_EQ(strings(s->files_to_update), (std::vector<std::string>{"a.dll", "b.dll"}));
    // A line just within the bound is read whole.
    const std::string longest =
        std::string(SELFUPD_SETTINGS_MAX_LINE - std::strlen("UPDATED_FILE=\r\n"), 'y');
    ASSERT_TRUE(dir_.write("long.txt", "\xFF\xFE" + utf16le("UPDATED_FILE=" + longest + "\r\n")));
    s = create();
    EXPECT_EQ(selfupd_read_settings(s), APR_EOF);
    EXPECT_EQ(strings(s->files_to_update), std::vector<std::string>{longest});
}

// A file that is absent, a link, or no regular file is not read; one of a
// single byte holds no line.
TEST_F(SelfUpdateTest, UnreadableFilesGive574) {
    ASSERT_TRUE(dir_.write("one", "\xFF"));
    std::filesystem::create_symlink(dir_.file("one"), dir_.file("link"));
    for (const std::string &p : {dir_.file("absent"), dir_.file("link"), dir_.path()}) {
        SCOPED_TRACE(p);
        set(&UpdateSettings::selfupdate_settings_file, p);
        UpdateSession *s = create();
        EXPECT_EQ(selfupd_read_settings(s), UPD_ERR_READ_SELFUPDATE);
        EXPECT_EQ(arr_count(s->files_to_update), 0u);
    }
}

TEST_F(SelfUpdateTest, ExitCodeOfTheNewUpdaterReachesTheHost) {
    struct Case {
        const char *code;
        int32_t expected;
    };
    for (const Case &c : {Case{"0", 0}, Case{"1", 1}, Case{"3", 3}, Case{"255", -1}}) {
        SCOPED_TRACE(c.code);
        own_arguments({"exit", c.code});
        UpdateSession *s = create();
        journal_ending(c.code);
        EXPECT_EQ(relaunch(s), 0);
        int32_t code = 12345;
        EXPECT_EQ(upd_get_info(s, UPD_INFO_RELAUNCH_EXIT_CODE, &code), 0);
        EXPECT_EQ(code, c.expected);
    }
}

// A program that exits 0 or 1 without the end record an updater writes into
// the journal is no updater: the relaunch failed, and the message names it.
TEST_F(SelfUpdateTest, AnEndWithoutItsJournalRecordIsAFailedRelaunch) {
    for (const char *exit_code : {"0", "1"}) {
        SCOPED_TRACE(exit_code);
        g_messages.clear();
        own_arguments({"exit", exit_code});
        UpdateSession *s = create();
        journal_ending("");
        EXPECT_EQ(relaunch(s), 0);
        EXPECT_EQ(s->relaunch_exit_code, -1);
        EXPECT_FALSE(selfupd_relaunch_succeeded(s));
        bool named = false;
        for (const auto &m : g_messages)
            named = named || (m.id == MSG_RELAUNCH_UNFINISHED.id && !m.args.empty() &&
                              m.args[0] == DVX_CHILD_PATH);
        EXPECT_TRUE(named);
    }
}

// The end is the last whole "E" record with a number, and the files the new
// updater named go with it: they follow this process's own in the report.
// An "E" line without a number ends nothing, and the names written with it
// are no run's.
TEST_F(SelfUpdateTest, NamedFilesAreThoseOfTheLastWholeEndRecordAfterOurOwn) {
    struct Case {
        const char *records;
        bool finished;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"U\ta.dll\nE\t0\nU\tb.dll\nE\tx\n", true, {"before.dll", "a.dll"}},
        {"U\ta.dll\nE\t0\nU\tb.dll\nE\t\n", true, {"before.dll", "a.dll"}},
        {"U\ta.dll\nE\tx\nU\tb.dll\nE\t0\n", true, {"before.dll", "b.dll"}},
        {"U\ta.dll\nU\tc.dll\nE\t0\nU\tb.dll\n", true, {"before.dll", "a.dll", "c.dll"}},
        {"E\t0\n", true, {"before.dll"}},
        {"U\ta.dll\nE\tx\n", false, {"before.dll"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.records);
        own_arguments({"exit", "0"});
        UpdateSession *s = create();
        DynString before = dstr_new_cstr("before.dll");
        arr_push(s->files_to_update, before);
        dstr_release(&before);
        std::filesystem::create_directories(dir_.file("backup"));
        ASSERT_TRUE(
            dir_.write("backup/dorvinax_journal.txt", std::string("DVXJOURNAL 2\n") + c.records));
        EXPECT_EQ(relaunch(s), 0);
        EXPECT_EQ(selfupd_relaunch_succeeded(s), c.finished);
        EXPECT_EQ(strings(s->files_to_update), c.files);
    }
}

TEST_F(SelfUpdateTest, RelaunchThatCannotStartGives570) {
    UpdateSession *s = create();
    s->relaunch_exit_code = 5;
    EXPECT_EQ(relaunch(s, dir_.file("no-such-updater")), UPD_ERR_PROGRAM);
    EXPECT_EQ(s->relaunch_exit_code, 5);
    EXPECT_TRUE(has_message(MSG_PROGRAM_CREATE.id));
}

TEST_F(SelfUpdateTest, InfoCallsRefuseBadArguments) {
    UpdateSession *s = create();
    int32_t code = 0;
    FileListNode *list = reinterpret_cast<FileListNode *>(0x1);
    EXPECT_EQ(upd_get_info(nullptr, UPD_INFO_RELAUNCH_EXIT_CODE, &code), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_get_info(s, UPD_INFO_RELAUNCH_EXIT_CODE, nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_get_info(s, static_cast<UpdInfoRequest>(9), &list), 0);
    EXPECT_EQ(list, reinterpret_cast<FileListNode *>(0x1));
    EXPECT_EQ(upd_get_info(s, UPD_INFO_UPDATED_FILES, &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(upd_free_string_list(UPD_INFO_UPDATED_FILES, nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_free_string_list(UPD_INFO_UPDATED_FILES, &list), 0);
}

TEST(SelfUpdateUninitialised, GetInfoRefusesBeforeInit) {
    upd_terminate();
    int32_t code = 0;
    EXPECT_EQ(upd_get_info(nullptr, UPD_INFO_RELAUNCH_EXIT_CODE, &code), UPD_ERR_NOT_INITIALIZED);
}

}  // namespace
