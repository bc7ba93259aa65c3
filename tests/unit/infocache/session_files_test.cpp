// The engine's whole-file, XML, version and signature steps, the module
// state table, and the cache as the session makes and releases it.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/encoding.h"
#include "sys/codec.h"
#include "tests/support/library_scope.h"
#include "tests/unit/infocache/infocache_support.h"
#include "updateapi/UpdateLib.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateSession.h"

namespace {

using namespace infocache_test;

// Exercises the session's file and table helpers against a fresh temporary directory and APR pool
// per test: reading a text file up to its first NUL, creating or truncating a file in a directory,
// parsing four-part versions, loading XML, checking signatures made by the test signer, and
// reading and writing module state by exact name. Every report goes through the record callback
// into g_messages, so each test clears that list before the call whose reports it inspects and
// reads the ids back through ids(). A second fixture builds a whole session from settings and
// checks that the session's cache takes its target directory, signed flag and report context from
// them. It also checks that destroying the session removes the cache's temporary directory.
class FilesTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // Reports left by an earlier test would otherwise show up in this test's ids().
        g_messages.clear();
        // A fatal failure here skips the test body, so no test runs without its temporary
        // directory.
        ASSERT_TRUE(tmp_.ok());
        // One pool per test; TearDown destroys it, and with it everything the calls under test
        // allocated from it.
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    }
    void TearDown() override { apr_pool_destroy(pool_); }

    dvx_test::TempDir tmp_{"dvx-sessfiles-"};
    apr_pool_t *pool_ = nullptr;
    // Only its address matters: it is passed as the report context so each message can be checked
    // to carry it back.
    int context_ = 0;
};

TEST_F(FilesTest, ReadTextFileEndsAtTheFirstNulAndReportsEachFailure) {
    // The explicit length keeps the bytes after the NUL in the file, so the read is seen to stop
    // at the NUL rather than at the end of the file.
    ASSERT_TRUE(dvx_test::write_file(tmp_.file("text"), std::string("abc\0def", 7)));
    ASSERT_TRUE(dvx_test::write_file(tmp_.file("empty"), ""));
    // Starts non-empty so a successful read is seen to replace the old value.
    Str out("old");
    Str path(tmp_.file("text"));
    ASSERT_EQ(session_read_text_file(path.s, record, &context_, pool_, &out.s), 0);
    EXPECT_EQ(text(out.s), "abc");
    Str empty(tmp_.file("empty"));
    // An empty file is not an error: the result is an empty string and nothing is reported.
    ASSERT_EQ(session_read_text_file(empty.s, record, &context_, pool_, &out.s), 0);
    EXPECT_EQ(text(out.s), "");
    EXPECT_TRUE(g_messages.empty());

    // Each failing path, the result it must give and the single message it must report.
    struct Row {
        std::string path;
        int result;
        int32_t id;
    } rows[] = {
        {tmp_.file("missing"), UPD_ERR_OPEN, MSG_OPEN_FAILED.id},
        // A directory opens but cannot be read.
        {tmp_.path(), UPD_ERR_READ, MSG_READ_FAILED.id},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        g_messages.clear();
        Str p(r.path);
        // A failed read must leave the caller's output as it was.
        Str result("kept");
        EXPECT_EQ(session_read_text_file(p.s, record, &context_, pool_, &result.s), r.result);
        EXPECT_EQ(text(result.s), "kept");
        // Exactly one report per failure, at error level, carrying the result code and the
        // caller's context.
        ASSERT_EQ(ids(), std::vector<int32_t>{r.id});
        EXPECT_EQ(g_messages[0].level, REPORT_ERROR);
        EXPECT_EQ(g_messages[0].code, r.result);
        EXPECT_EQ(g_messages[0].context, &context_);
        // The first of the two arguments is the path as given; the second is not checked here.
        ASSERT_EQ(g_messages[0].args.size(), 2u);
        EXPECT_EQ(g_messages[0].args[0], r.path);
    }
    g_messages.clear();
    // Null pool, null output and an empty path are refused before any file is touched, and such
    // argument errors are never reported.
    EXPECT_EQ(session_read_text_file(path.s, record, nullptr, nullptr, &out.s), UPD_ERR_ARGUMENT);
    EXPECT_EQ(session_read_text_file(path.s, record, nullptr, pool_, nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(session_read_text_file(dstr_empty_block, record, nullptr, pool_, &out.s),
              UPD_ERR_ARGUMENT);
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(FilesTest, WriteTextFileCreatesOrTruncatesInTheDirectory) {
    // The first two rows write the same file, long text then short, so the second proves
    // truncation; its trailing separator must not change the target.
    struct Row {
        std::string dir;
        const char *name;
        const char *content;
    } rows[] = {
        {tmp_.path(), "a.info", "first text that is long"},
        {tmp_.path() + "/", "a.info", "short"},
        {tmp_.path(), "b.info", ""},
    };
    for (const Row &r : rows) {
        Str dir(r.dir);
        Str name(r.name);
        Str content(r.content);
        // A null context is accepted when nothing needs reporting.
        ASSERT_EQ(session_write_text_file(dir.s, name.s, content.s, record, nullptr, pool_), 0);
        std::string now;
        ASSERT_TRUE(dvx_test::read_file(tmp_.file(r.name), &now));
        EXPECT_EQ(now, r.content);
    }
    struct stat st;
    // Only b.info is checked; it is created with empty content.
    ASSERT_EQ(stat(tmp_.file("b.info").c_str(), &st), 0);
    // Readable by every user whatever the umask: checks of other users read the cache.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(g_messages.empty());

    Str name("x.info");
    Str content("x");
    // Empty directory and, below, a null pool are refused without a report.
    EXPECT_EQ(session_write_text_file(dstr_empty_block, name.s, content.s, record, nullptr, pool_),
              UPD_ERR_ARGUMENT);
    Str dir(tmp_.path());
    EXPECT_EQ(session_write_text_file(dir.s, name.s, content.s, record, nullptr, nullptr),
              UPD_ERR_ARGUMENT);
    EXPECT_TRUE(g_messages.empty());

    // A directory that does not exist cannot take the file.
    Str missing(tmp_.file("no/such"));
    // The open fails because the parent does not exist; nothing is created on the way.
    EXPECT_EQ(session_write_text_file(missing.s, name.s, content.s, record, &context_, pool_),
              UPD_ERR_OPEN);
    ASSERT_EQ(ids(), std::vector<int32_t>{MSG_OPEN_FAILED.id});
    // The report names the joined path, directory plus separator plus name.
    EXPECT_EQ(g_messages[0].args[0], tmp_.file("no/such/x.info"));
}

TEST_F(FilesTest, AWriteThatFailsGives598) {
    // Writing to /dev/full fails for lack of space after a successful open, which is the only way
    // here to reach the write failure.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    Str dir("/dev");
    Str name("full");
    Str content("data that finds no room");
    EXPECT_EQ(session_write_text_file(dir.s, name.s, content.s, record, &context_, pool_),
              UPD_ERR_WRITE);
    ASSERT_EQ(ids(), std::vector<int32_t>{MSG_WRITE_FAILED.id});
    EXPECT_EQ(g_messages[0].code, UPD_ERR_WRITE);
    EXPECT_EQ(g_messages[0].args[0], "/dev/full");
}

TEST(SessionVersion, OnlyFourDottedNumbersParse) {
    struct Row {
        const char *text;
        int result;
        PackedVersion version;
    } rows[] = {
        {"1.2.3.4", 0, 0x0001000200030004ull},
        {"10.0.19045.1", 0, (10ull << 48) | (19045ull << 16) | 1},
        {"1.2.3", UPD_ERR_ARGUMENT, 0},
        {"1.2", UPD_ERR_ARGUMENT, 0},
        {"", UPD_ERR_ARGUMENT, 0},
        {"a.b.c.d", UPD_ERR_ARGUMENT, 0},
    };
    for (const Row &r : rows) {
        Str t(r.text);
        PackedVersion v = 0;
        EXPECT_EQ(session_parse_version(t.s, &v), r.result) << r.text;
        if (r.result == 0) {
            // On failure the output value is not checked.
            EXPECT_EQ(v, r.version) << r.text;
        }
    }
    Str t("1.2.3.4");
    // A null output is refused even for valid text.
    EXPECT_EQ(session_parse_version(t.s, nullptr), UPD_ERR_ARGUMENT);
}

TEST_F(FilesTest, LoadXmlReportsWhatDoesNotParse) {
    ASSERT_TRUE(dvx_test::write_file(tmp_.file("good.xml"), "<MODULE NAME=\"A\"/>"));
    // The start tag is never closed, so the parse fails.
    ASSERT_TRUE(dvx_test::write_file(tmp_.file("bad.xml"), "<MODULE NAME=\"A\">"));
    Str good(tmp_.file("good.xml"));
    apr_xml_doc *doc = nullptr;
    ASSERT_EQ(session_load_xml(good.s, record, &context_, &doc, pool_), 0);
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(doc->root->name, "MODULE");
    for (const std::string &p : {tmp_.file("bad.xml"), tmp_.file("missing.xml")}) {
        g_messages.clear();
        Str path(p);
        apr_xml_doc *none = nullptr;
        // A parse failure and a missing file give the same result and message, and the output
        // document stays null.
        EXPECT_EQ(session_load_xml(path.s, record, &context_, &none, pool_), UPD_ERR_XML);
        EXPECT_EQ(none, nullptr);
        ASSERT_EQ(ids(), std::vector<int32_t>{MSG_XML.id});
        EXPECT_EQ(g_messages[0].level, REPORT_ERROR);
        EXPECT_EQ(g_messages[0].code, UPD_ERR_XML);
    }
}

TEST_F(FilesTest, SignatureVerdictsAcceptOnlyValidSignatures) {
    // The unsigned input that every signed row is made from.
    std::string content(3000, 'x');
    ASSERT_TRUE(dvx_test::write_file(tmp_.file("in.bin"), content));
    struct Row {
        const char *name;
        std::vector<std::string> options;
        int result;
        int32_t id;  // -1: no report
        int32_t level;
        int32_t code;
    } rows[] = {
        {"primary.bin", {}, 0, -1, 0, 0},
        {"primary-text.bin", {"--form", "text"}, 0, -1, 0, 0},
        {"secondary.bin", {"--entry", "3:D"}, 0, MSG_SIGNATURE_WARNING.id, REPORT_WARNING, 0},
        {"corrupt.bin",
         {"--corrupt-signature"},
         UPD_ERR_SIGNATURE,
         MSG_SIGNATURE_INVALID.id,
         REPORT_ERROR,
         UPD_ERR_SIGNATURE},
        {"in.bin",
         {},
         UPD_ERR_SIGNATURE,
         MSG_SIGNATURE_INVALID.id,
         REPORT_ERROR,
         UPD_ERR_SIGNATURE},
        {"missing.bin",
         {},
         UPD_ERR_SIGNATURE,
         MSG_SIGNATURE_INVALID.id,
         REPORT_ERROR,
         UPD_ERR_SIGNATURE},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = tmp_.file(r.name);
        // in.bin is the unsigned input itself and missing.bin is never made; every other row runs
        // the signer as "sign", then its options, then input and output paths.
        if (std::string(r.name) != "in.bin" && std::string(r.name) != "missing.bin") {
            std::vector<std::string> args = {"sign"};
            args.insert(args.end(), r.options.begin(), r.options.end());
            args.push_back(tmp_.file("in.bin"));
            args.push_back(path);
            // The signer must succeed, or the verdict below would test nothing.
            ASSERT_EQ(run_signer(args), 0);
        }
        g_messages.clear();
        Str p(path);
        EXPECT_EQ(session_check_signature(p.s, record, &context_, pool_), r.result);
        // Valid primary signatures, in either form, pass without a report.
        if (r.id < 0) {
            EXPECT_TRUE(g_messages.empty());
            continue;
        }
        // The secondary entry passes with result 0 but reports a warning with code 0; every
        // failure reports an error whose only argument is the path.
        ASSERT_EQ(ids(), std::vector<int32_t>{r.id});
        EXPECT_EQ(g_messages[0].level, r.level);
        EXPECT_EQ(g_messages[0].code, r.code);
        EXPECT_EQ(g_messages[0].args, std::vector<std::string>{path});
    }
}

TEST(ModuleStates, FieldsAreReadAndWrittenByExactName) {
    apr_pool_t *pool = nullptr;
    ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
    ModuleInfoCache *cache = nullptr;
    // No report context: the cache is used here only to fill the state table.
    ASSERT_EQ(infocache_create(&cache, record, nullptr, pool), 0);
    ModuleStateTable *table = apr_hash_make(pool);
    dvx_test::TempDir tmp;
    ASSERT_TRUE(tmp.write("p.info", module("ENGINE", "")));
    Str path(tmp.file("p.info"));
    StrArray *modules = arr_str_new(0);
    uint8_t force = 1;
    // Scanning p.info adds an ENGINE entry to the table; the force flag is passed by address.
    ASSERT_EQ(infocache_scan_info_file(cache, table, &force, path.s, modules, 1), 0);

    Str engine("ENGINE");
    Str lower("engine");
    int32_t state = -1;
    EXPECT_EQ(session_state_get_int(table, engine.s, &state), 0);
    // The entry scanned from p.info starts without a version.
    EXPECT_EQ(state, MODULE_STATE_NO_VERSION);
    // Lookup is by exact name: the lower-case form is not found, and setting an unknown name fails
    // rather than adding an entry, as the null find below confirms.
    EXPECT_EQ(session_state_get_int(table, lower.s, &state), UPD_ERR_ARGUMENT);
    EXPECT_EQ(session_state_set_int(table, lower.s, 2), UPD_ERR_ARGUMENT);
    // Null table, name or output are each refused.
    EXPECT_EQ(session_state_get_int(nullptr, engine.s, &state), UPD_ERR_ARGUMENT);
    EXPECT_EQ(session_state_get_int(table, nullptr, &state), UPD_ERR_ARGUMENT);
    EXPECT_EQ(session_state_get_int(table, engine.s, nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(session_state_set_int(table, engine.s, MODULE_STATE_UNCHANGED), 0);
    EXPECT_EQ(session_state_find(table, engine.s)->state, MODULE_STATE_UNCHANGED);
    EXPECT_EQ(session_state_find(table, lower.s), nullptr);

    // Setting stores a copy: the caller's later changes do not reach it.
    Str v("1.2.3.4");
    EXPECT_EQ(session_state_set_string(table, engine.s, v.s), 0);
    // Changing the caller's string after the set must not change the stored value.
    dstr_assign_cstr(&v.s, "9.9.9.9");
    Str got;
    EXPECT_EQ(session_state_get_string(table, engine.s, &got.s), 0);
    EXPECT_EQ(text(got.s), "1.2.3.4");
    EXPECT_EQ(session_state_get_string(table, lower.s, &got.s), UPD_ERR_ARGUMENT);
    EXPECT_EQ(session_state_set_string(table, lower.s, v.s), UPD_ERR_ARGUMENT);
    EXPECT_EQ(session_state_get_string(table, engine.s, nullptr), UPD_ERR_ARGUMENT);

    // Freeing clears the stored strings but leaves the entries in the table, so ENGINE is still
    // found.
    session_state_free(table, nullptr);
    EXPECT_TRUE(dstr_is_empty(session_state_find(table, engine.s)->index_version));
    // A null table is accepted and does nothing.
    session_state_free(nullptr, nullptr);
    arr_str_free(&modules);
    infocache_destroy(&cache);
    apr_pool_destroy(pool);
}

// The cache as the session makes it: target and signed flag from the
// settings; destroying the session deletes its temporary directory.
class SessionCache : public ::testing::Test {
   protected:
    void SetUp() override {
        g_messages.clear();
        // The library must be running before settings or a session are made.
        ASSERT_NO_FATAL_FAILURE(library_.start());
        ASSERT_EQ(upd_settings_defaults(&settings_), 0);
        settings_.flags |= UPD_SETTINGS_OWNS_STRINGS;
        settings_.user_context = &context_;
    }
    void TearDown() override {
        // Tests that destroyed the session themselves leave session_ null.
        if (session_ != nullptr) {
            EXPECT_EQ(upd_session_destroy(&session_), 0);
        }
        upd_settings_free(&settings_);
        library_.stop();
    }
    // Stores a UTF-8 value in one wide-string setting, chosen by member pointer.
    void set(char16_t *UpdateSettings::*field, const std::string &value) {
        // A UTF-8 string never needs more UTF-16 units than it has bytes, so size()+1 units leave
        // room for the terminator.
        std::u16string wide(value.size() + 1, u'\0');
        size_t n = sys_utf8_to_utf16(value.c_str(), SYS_NUL_TERMINATED, wide.data(), wide.size());
        // Cuts the buffer to the count the converter returns before the string is handed on.
        wide.resize(n);
        ASSERT_EQ(upd_set_wide_string(&(settings_.*field), wide.c_str()), 0);
    }

    // Only messages are wanted; every other callback is left null.
    UpdateCallbacks callbacks_ = {.on_message = record,
                                  .on_server = nullptr,
                                  .on_file_begin = nullptr,
                                  .on_file_progress = nullptr,
                                  .on_file_end = nullptr,
                                  .on_output = nullptr};
    UpdateSettings settings_{};
    UpdateSession *session_ = nullptr;
    dvx_test::TempDir tmp_{"dvx-sesscache-"};
    int context_ = 0;
    dvx_test::LibraryScope library_;
};

TEST_F(SessionCache, TheSessionMakesTheCacheFromItsSettingsAndRemovesItsTemporaryDirectory) {
    std::string cache_dir = tmp_.file("idx");
    ASSERT_TRUE(dvx_test::make_dirs(cache_dir));
    set(&UpdateSettings::cache_dir, cache_dir);
    // The cache's signed_entries flag is expected to follow this setting.
    settings_.signature_info_check = 1;
    ASSERT_EQ(upd_session_create(&session_, &callbacks_, &settings_), 0);
    ModuleInfoCache *cache = session_->info_cache;
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(text(cache->target_dir), cache_dir);
    EXPECT_EQ(cache->signed_entries, 1);
    EXPECT_EQ(cache->report_context, &context_);
    // The cache's pool is a child of the session's object pool, so the session's pools own it.
    EXPECT_EQ(apr_pool_parent_get(cache->pool), session_->object_pool);

    // A check that wrote parts, one of which was committed earlier.
    infocache_set_signed_entries(cache, 0);
    ASSERT_TRUE(tmp_.write("p.info", module("ENGINE", "1.0.0.0")));
    Str path(tmp_.file("p.info"));
    session_->config->force_update = 1;
    ASSERT_EQ(
        infocache_scan_info_file(cache, session_->module_states, &session_->config->force_update,
                                 path.s, session_->update_modules, 1),
        0);
    // Read before destroying the session; afterwards the directory must be gone.
    std::string temp = text(cache->temp_dir);
    // The staged entry is named from the module name in lower case.
    ASSERT_EQ(staged_names(temp), std::vector<std::string>{"module-engine.info"});
    ASSERT_EQ(upd_session_destroy(&session_), 0);
    EXPECT_FALSE(std::filesystem::exists(temp));
    // Nothing the scan staged is moved into the cache directory by destroying the session.
    EXPECT_TRUE(files_in(cache_dir).empty());
    EXPECT_TRUE(g_messages.empty());
}

}  // namespace
