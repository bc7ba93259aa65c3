// The module-information cache: its life, the scan of information files, the
// state of each module against its cached file, the new parts collected in
// the "cache-tmp_" directory and their commit into the cache directory.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/helpers.h"
#include "foundation/xml.h"
#include "tests/support/apr_env.h"
#include "tests/unit/infocache/infocache_support.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"

namespace {

using namespace infocache_test;

// Registers the APR environment when the file is loaded, so APR is set up before any test here
// creates a pool.
const ::testing::Environment *const kApr = dvx_test::register_apr_environment();

TEST(InfoCacheLife, CreateRefusesBadArgumentsAndStartsEmpty) {
    apr_pool_t *pool = nullptr;
    ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
    ModuleInfoCache *cache = nullptr;
    // A null out-pointer or a null pool is refused.
    EXPECT_EQ(infocache_create(nullptr, record, nullptr, pool), UPD_ERR_ARGUMENT);
    EXPECT_EQ(infocache_create(&cache, record, nullptr, nullptr), UPD_ERR_ARGUMENT);
    int context = 0;
    ASSERT_EQ(infocache_create(&cache, record, &context, pool), 0);
    ModuleInfoCache *first = cache;
    // A slot that already holds a cache is refused and left pointing at the first cache.
    EXPECT_EQ(infocache_create(&cache, record, nullptr, pool), UPD_ERR_ARGUMENT);
    EXPECT_EQ(cache, first);

    // A new cache targets ".", has no temporary directory and no signed entries, and keeps the
    // report context. Its pool is a child of the one given, so destroying that pool frees the
    // cache's memory too.
    EXPECT_EQ(text(cache->target_dir), ".");
    EXPECT_TRUE(dstr_is_empty(cache->temp_dir));
    EXPECT_EQ(cache->signed_entries, 0);
    EXPECT_EQ(cache->report_context, &context);
    EXPECT_EQ(apr_pool_parent_get(cache->pool), pool);

    Str dir("/var/cache/idx");
    infocache_set_target_dir(cache, dir.s);
    infocache_set_signed_entries(cache, 1);
    Str copy;
    // The getter hands out a copy of the directory string; a null cache gives an empty one.
    copy.s = infocache_target_dir(cache);
    EXPECT_EQ(text(copy.s), "/var/cache/idx");
    EXPECT_EQ(cache->signed_entries, 1);
    Str none;
    none.s = infocache_target_dir(nullptr);
    EXPECT_TRUE(dstr_is_empty(none.s));

    // reset clears the target directory (to empty, not to ".") and the signed-entries flag.
    infocache_reset(cache);
    EXPECT_TRUE(dstr_is_empty(cache->target_dir));
    EXPECT_EQ(cache->signed_entries, 0);

    infocache_destroy(&cache);
    EXPECT_EQ(cache, nullptr);
    // A second destroy on the nulled slot does nothing.
    infocache_destroy(&cache);
    EXPECT_EQ(infocache_commit(nullptr), UPD_ERR_ARGUMENT);
    apr_pool_destroy(pool);
}

// The file name is "module-" plus the lower-cased name plus ".info". ".." passes and gives
// "module-...info", a plain file name. Any '/' or '\\', or an empty name, is refused, and out
// keeps its old text.
TEST(InfoCacheNames, ModuleFileNamesAreLowerCaseAndStayInTheDirectory) {
    struct Row {
        const char *name;
        bool ok;
        const char *file;
    } rows[] = {
        {"ENGINE", true, "module-engine.info"},
        {"Defs_X64", true, "module-defs_x64.info"},
        {"..", true, "module-...info"},
        {"../../etc/passwd", false, ""},
        {"..\\evil", false, ""},
        {"sub/name", false, ""},
        {"", false, ""},
    };
    for (const Row &r : rows) {
        Str name(r.name);
        Str out("unchanged");
        EXPECT_EQ(infocache_module_file_name(name.s, &out.s), r.ok) << r.name;
        EXPECT_EQ(text(out.s), r.ok ? r.file : "unchanged") << r.name;
    }
}

// Only regular files whose name starts with lower-case "module-" and ends in ".info" pass,
// including "module-.info" with nothing between the two. A capital M, a further suffix, a prefix
// or a directory fail, and so does a null entry.
TEST(InfoCacheNames, TheCommitFilterKeepsRegularModuleFilesOnly) {
    dvx_test::TempDir tmp;
    ASSERT_TRUE(tmp.write("module-a.info", "x"));
    ASSERT_TRUE(tmp.write("module-.info", "x"));
    ASSERT_TRUE(tmp.write("Module-b.info", "x"));
    ASSERT_TRUE(tmp.write("module-c.info.bak", "x"));
    ASSERT_TRUE(tmp.write("xmodule-d.info", "x"));
    ASSERT_TRUE(tmp.write("other.txt", "x"));
    ASSERT_TRUE(dvx_test::make_dirs(tmp.file("module-dir.info")));
    apr_pool_t *pool = nullptr;
    ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
    std::vector<std::string> kept;
    apr_dir_t *dir = nullptr;
    ASSERT_EQ(apr_dir_open(&dir, tmp.path().c_str(), pool), APR_SUCCESS);
    apr_finfo_t finfo;
    while (apr_dir_read(&finfo, APR_FINFO_NAME | APR_FINFO_TYPE, dir) == APR_SUCCESS) {
        if (infocache_is_module_file(&finfo)) kept.push_back(finfo.name);
    }
    apr_dir_close(dir);
    // apr_dir_read gives no fixed order, so the names are sorted before comparing.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"module-.info", "module-a.info"}));
    EXPECT_FALSE(infocache_is_module_file(nullptr));
    apr_pool_destroy(pool);
}

using InfoCacheScan = CacheTest;

// The first run: nothing cached, so the first versioned module switches the
// forced comparison on; the second pass writes every versioned part, and
// only the commit puts them into the cache directory.
TEST_F(InfoCacheScan, FirstRunForcesAFullComparisonAndCommitsEveryPart) {
    std::string a = module("ENGINE", "1.0.0.1");
    std::string b = module("DEFS", "2.5.0.0");
    std::string c = module("DOCS", "");
    std::string content = info_file({c, a, b});

    // Nothing is cached, so the first versioned module turns the forced flag on and ends the scan
    // with UPD_RESTART_FORCED and one warning carrying the cache's report context. No temporary
    // directory is made.
    EXPECT_EQ(scan(content), UPD_RESTART_FORCED);
    EXPECT_EQ(force_, 1);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].id, MSG_CACHE_RESTART.id);
    EXPECT_EQ(g_messages[0].level, REPORT_WARNING);
    EXPECT_EQ(g_messages[0].code, UPD_RESTART_FORCED);
    EXPECT_EQ(g_messages[0].context, &context_);
    EXPECT_TRUE(temp_dirs_in(cache_dir_).empty());

    restart();
    g_messages.clear();
    // The second pass runs with the flag set and reports nothing; modules with a version become
    // MODULE_STATE_CHECK, and DOCS without one becomes MODULE_STATE_NO_VERSION.
    ASSERT_EQ(scan(content), 0);
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(state("ENGINE"), MODULE_STATE_CHECK);
    EXPECT_EQ(state("DEFS"), MODULE_STATE_CHECK);
    EXPECT_EQ(state("DOCS"), MODULE_STATE_NO_VERSION);
    EXPECT_EQ(version("DEFS"), "2.5.0.0");
    EXPECT_EQ(version("DOCS"), "");

    std::vector<std::string> temps = temp_dirs_in(cache_dir_);
    ASSERT_EQ(temps.size(), 1u);
    // The temporary directory is "cache-tmp_" followed by 6 characters, inside the cache
    // directory.
    EXPECT_EQ(temps[0].size(), std::string("cache-tmp_").size() + 6);
    EXPECT_EQ(temp_dir(), cache_dir_ + "/" + temps[0]);
    // Only the two versioned modules have parts; DOCS has none. Each part holds the module's text
    // exactly as the information file gave it.
    EXPECT_EQ(staged_names(temp_dir()),
              (std::vector<std::string>{"module-defs.info", "module-engine.info"}));
    std::string written;
    written = staged_parts(temp_dir())["module-engine.info"];
    EXPECT_EQ(written, a);
    // Before the commit the cache directory holds no file, only the temporary directory.
    EXPECT_TRUE(files_in(cache_dir_).empty());

    ASSERT_EQ(infocache_commit(cache_), 0);
    EXPECT_EQ(files_in(cache_dir_),
              (std::vector<std::string>{"module-defs.info", "module-engine.info"}));
    ASSERT_TRUE(dvx_test::read_file(cache_dir_ + "/module-defs.info", &written));
    EXPECT_EQ(written, b);
    // The commit leaves the temporary directory; removing it is the session's.
    EXPECT_TRUE(std::filesystem::is_directory(temp_dir()));
    std::string temp = temp_dir();
    infocache_remove_temp(cache_);
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_TRUE(dstr_is_empty(cache_->temp_dir));
}

// A relaunched updater stages what it would commit; the staged files reach
// the cache only by the commit of the staged directory, and the session's
// end does not remove them.
TEST_F(InfoCacheScan, StagedFilesWaitForTheirOwnCommit) {
    std::string a = module("ENGINE", "1.0.0.1");
    std::string content = info_file({a});
    ASSERT_EQ(scan(content), UPD_RESTART_FORCED);
    restart();
    ASSERT_EQ(scan(content), 0);
    const std::string temp = temp_dir();
    const std::string staged = cache_dir_ + "/cache-staged";
    // One left by an earlier run is replaced, not merged.
    ASSERT_TRUE(dvx_test::make_dirs(staged));
    dvx_test::write_file(staged + "/module-stale.info", "old");

    // Staging moves the parts into "cache-staged", replacing the stale directory there, so
    // module-stale.info is gone. The temporary directory is removed and the cache stays empty.
    ASSERT_EQ(infocache_stage(cache_), 0);
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_EQ(staged_names(staged), std::vector<std::string>{"module-engine.info"});
    EXPECT_TRUE(files_in(cache_dir_).empty());
    infocache_remove_temp(cache_);
    // Removing the session's temporary directory does not touch the staged one.
    EXPECT_TRUE(std::filesystem::is_directory(staged));

    // Committing the staged directory writes its parts as module files and then removes it.
    ASSERT_EQ(infocache_commit_staged(cache_), 0);
    EXPECT_EQ(files_in(cache_dir_), std::vector<std::string>{"module-engine.info"});
    std::string written;
    ASSERT_TRUE(dvx_test::read_file(cache_dir_ + "/module-engine.info", &written));
    EXPECT_EQ(written, a);
    EXPECT_FALSE(std::filesystem::exists(staged));
    // Nothing staged: nothing to commit.
    EXPECT_EQ(infocache_commit_staged(cache_), 0);

    ASSERT_TRUE(dvx_test::make_dirs(staged));
    // Discarding removes a staged directory without committing anything.
    infocache_discard_staged(cache_);
    EXPECT_FALSE(std::filesystem::exists(staged));
    EXPECT_EQ(infocache_stage(nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(infocache_commit_staged(nullptr), UPD_ERR_ARGUMENT);
}

// Each row: the forced flag, the mode, the cached version ("" for no cached
// file), the information file's version; then what happens.
TEST_F(InfoCacheScan, StateAndWritingFollowTheVersionsTheModeAndTheForcedFlag) {
    // Without the forced flag, mode 1 checks when the index version is equal or higher, mode 0
    // only when it is strictly higher, and mode 7 never. With the flag every module is checked,
    // and its part is written unless the versions are equal and the mode is not 1. Without a
    // cached file and without the flag, the scan forces a restart and writes nothing.
    struct Row {
        uint8_t force;
        int32_t mode;
        const char *cached;
        const char *index;
        int result;
        int32_t state;
        bool written;
    } rows[] = {
        {0, 1, "1.0.0.0", "1.0.0.1", 0, MODULE_STATE_CHECK, true},
        {0, 1, "1.0.0.1", "1.0.0.1", 0, MODULE_STATE_CHECK, true},
        {0, 1, "1.0.0.2", "1.0.0.1", 0, MODULE_STATE_UNCHANGED, false},
        {0, 0, "1.0.0.0", "1.0.0.1", 0, MODULE_STATE_CHECK, true},
        {0, 0, "1.0.0.1", "1.0.0.1", 0, MODULE_STATE_UNCHANGED, false},
        {0, 0, "2.0.0.0", "1.9.9.9", 0, MODULE_STATE_UNCHANGED, false},
        {0, 7, "1.0.0.0", "1.0.0.1", 0, MODULE_STATE_UNCHANGED, false},
        {1, 1, "", "1.0.0.1", 0, MODULE_STATE_CHECK, true},
        {1, 0, "", "1.0.0.1", 0, MODULE_STATE_CHECK, true},
        {1, 1, "1.0.0.2", "1.0.0.1", 0, MODULE_STATE_CHECK, true},
        {1, 0, "1.0.0.2", "1.0.0.1", 0, MODULE_STATE_CHECK, true},
        {1, 0, "1.0.0.0", "1.0.0.1", 0, MODULE_STATE_CHECK, true},
        {1, 1, "1.0.0.1", "1.0.0.1", 0, MODULE_STATE_CHECK, true},
        {1, 0, "1.0.0.1", "1.0.0.1", 0, MODULE_STATE_CHECK, false},
        {1, 7, "1.0.0.1", "1.0.0.1", 0, MODULE_STATE_CHECK, false},
        {0, 1, "", "1.0.0.1", UPD_RESTART_FORCED, MODULE_STATE_NO_VERSION, false},
        {0, 0, "", "1.0.0.1", UPD_RESTART_FORCED, MODULE_STATE_NO_VERSION, false},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE("row " + std::to_string(n++));
        // Each row starts clean: restart, no temporary directory and an empty cache directory, so
        // no earlier row's cached file or part counts.
        restart();
        infocache_remove_temp(cache_);
        std::filesystem::remove_all(cache_dir_);
        ASSERT_TRUE(dvx_test::make_dirs(cache_dir_));
        g_messages.clear();
        force_ = r.force;
        if (*r.cached != '\0') cache_file("module-engine.info", module("ENGINE", r.cached));

        EXPECT_EQ(scan(info_file({module("ENGINE", r.index)}), r.mode), r.result);
        EXPECT_EQ(state("ENGINE"), r.state);
        // The version recorded is the information file's, in every row, even when the module stays
        // MODULE_STATE_UNCHANGED.
        EXPECT_EQ(version("ENGINE"), r.index);
        // "Written" means a temporary directory exists and holds the module's part; rows that
        // wrote nothing may have no temporary directory at all.
        EXPECT_EQ(!temp_dir().empty() && staged_parts(temp_dir()).count("module-engine.info") == 1,
                  r.written);
        // A forced restart sets the flag to 1 and reports only the restart message; every other
        // row leaves the flag as the row set it and reports nothing.
        if (r.result == UPD_RESTART_FORCED) {
            EXPECT_EQ(force_, 1);
            EXPECT_EQ(ids(), std::vector<int32_t>{MSG_CACHE_RESTART.id});
        } else {
            EXPECT_EQ(force_, r.force);
            EXPECT_TRUE(g_messages.empty());
        }
    }
}

// A commit replaces only the cached files whose bytes change: a module whose
// part is the same keeps its file (same inode, not rewritten or flushed
// again), a changed one gets a new file.
TEST_F(InfoCacheScan, CommitLeavesCachedFilesThatHoldTheSameBytes) {
    const std::string same = module("ENGINE", "1.0.0.1");
    const std::string old_defs = module("DEFS", "1.0.0.0");
    const std::string new_defs = module("DEFS", "1.0.0.1");
    // Both files are cached before the scan, and their inodes are taken so the commit's effect can
    // be told apart from a rewrite with the same content.
    cache_file("module-engine.info", same);
    cache_file("module-defs.info", old_defs);
    struct stat engine_before {
    }, defs_before{};
    ASSERT_EQ(stat((cache_dir_ + "/module-engine.info").c_str(), &engine_before), 0);
    ASSERT_EQ(stat((cache_dir_ + "/module-defs.info").c_str(), &defs_before), 0);

    ASSERT_EQ(scan(info_file({same, new_defs}), 1), 0);
    // Both parts are staged, the unchanged one too; the choice to keep a file is made by the
    // commit, by comparing bytes.
    EXPECT_EQ(staged_names(temp_dir()),
              (std::vector<std::string>{"module-defs.info", "module-engine.info"}));
    ASSERT_EQ(infocache_commit(cache_), 0);

    struct stat engine_after {
    }, defs_after{};
    ASSERT_EQ(stat((cache_dir_ + "/module-engine.info").c_str(), &engine_after), 0);
    ASSERT_EQ(stat((cache_dir_ + "/module-defs.info").c_str(), &defs_after), 0);
    // Same inode: the unchanged engine file was left alone. A new inode for defs: its file was
    // replaced, not overwritten in place.
    EXPECT_EQ(engine_after.st_ino, engine_before.st_ino);
    EXPECT_NE(defs_after.st_ino, defs_before.st_ino);
    std::string engine, defs;
    ASSERT_TRUE(dvx_test::read_file(cache_dir_ + "/module-engine.info", &engine));
    ASSERT_TRUE(dvx_test::read_file(cache_dir_ + "/module-defs.info", &defs));
    EXPECT_EQ(engine, same);
    EXPECT_EQ(defs, new_defs);
}

// A cached file that cannot be used counts as missing: the comparison is
// forced, and the forced pass writes it anew.
TEST_F(InfoCacheScan, UnusableCachedFilesForceAFullComparison) {
    // Each row is a cached file that cannot be used. A file that does not parse adds MSG_XML
    // before the restart message; a missing, non-version or three-part VERSION gives only the
    // restart message.
    struct Row {
        const char *what;
        std::string content;
        std::vector<int32_t> messages;
    } rows[] = {
        {"no VERSION", module("ENGINE", ""), {MSG_CACHE_RESTART.id}},
        {"not XML",
         "<MODULE NAME=\"ENGINE\"><VERSION value=\"1.0.0.0\"/>",
         {MSG_XML.id, MSG_CACHE_RESTART.id}},
        {"empty", "", {MSG_XML.id, MSG_CACHE_RESTART.id}},
        {"VERSION not a version", module("ENGINE", "one.two"), {MSG_CACHE_RESTART.id}},
        {"VERSION of three parts", module("ENGINE", "1.0.0"), {MSG_CACHE_RESTART.id}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        restart();
        g_messages.clear();
        force_ = 0;
        cache_file("module-engine.info", r.content);
        std::string content = info_file({module("ENGINE", "3.0.0.0")});
        EXPECT_EQ(scan(content, INFOCACHE_MODE_HIGHER), UPD_RESTART_FORCED);
        EXPECT_EQ(ids(), r.messages);

        restart();
        // The forced pass checks the module and the commit overwrites the bad file with the new
        // part.
        ASSERT_EQ(scan(content, INFOCACHE_MODE_HIGHER), 0);
        EXPECT_EQ(state("ENGINE"), MODULE_STATE_CHECK);
        ASSERT_EQ(infocache_commit(cache_), 0);
        std::string now;
        ASSERT_TRUE(dvx_test::read_file(cache_dir_ + "/module-engine.info", &now));
        EXPECT_EQ(now, module("ENGINE", "3.0.0.0"));
    }

    // A directory in the cached file's place is no file either.
    restart();
    force_ = 0;
    // The last row's commit left a good file here, so it is removed before a directory takes its
    // name.
    std::filesystem::remove(cache_dir_ + "/module-engine.info");
    ASSERT_TRUE(dvx_test::make_dirs(cache_dir_ + "/module-engine.info"));
    EXPECT_EQ(scan(info_file({module("ENGINE", "3.0.0.0")})), UPD_RESTART_FORCED);
}

TEST_F(InfoCacheScan, TheFirstInformationFileThatVersionsAModuleDecides) {
    // The flag is set so no first-run restart interrupts the two scans.
    force_ = 1;
    std::string first = module("ENGINE", "2.0.0.0");
    ASSERT_EQ(scan(info_file({first}), 1, "one.info"), 0);
    ASSERT_EQ(
        scan(info_file({module("ENGINE", "1.0.0.0"), module("DEFS", "1.0.0.0")}), 1, "two.info"),
        0);
    EXPECT_EQ(version("ENGINE"), "2.0.0.0");
    EXPECT_EQ(state("DEFS"), MODULE_STATE_CHECK);
    std::string written;
    written = staged_parts(temp_dir())["module-engine.info"];
    EXPECT_EQ(written, first);
    // Both files' parts went into the one temporary directory.
    EXPECT_EQ(temp_dirs_in(cache_dir_).size(), 1u);
    EXPECT_EQ(staged_names(temp_dir()),
              (std::vector<std::string>{"module-defs.info", "module-engine.info"}));

    // A file that gives a version later still decides a module met without.
    restart();
    // A module met only without a version stays undecided, so a later file's version can still
    // decide it.
    ASSERT_EQ(scan(info_file({module("DOCS", "")}), 1, "three.info"), 0);
    EXPECT_EQ(state("DOCS"), MODULE_STATE_NO_VERSION);
    ASSERT_EQ(scan(info_file({module("DOCS", "4.0.0.0")}), 1, "four.info"), 0);
    EXPECT_EQ(state("DOCS"), MODULE_STATE_CHECK);
}

TEST_F(InfoCacheScan, ModulesOutsideTheUpdateListStayAtStateZeroAndAreNotWritten) {
    force_ = 1;
    Str listed("DEFS");
    // Only names in this list are considered. ENGINE and the lower-case "defs" are left without
    // version or state change and get no part.
    arr_push(modules_, listed.s);
    ASSERT_EQ(scan(info_file({module("ENGINE", "1.0.0.0"), module("DEFS", "1.0.0.0"),
                              module("defs", "1.0.0.0")})),
              0);
    EXPECT_EQ(state("ENGINE"), MODULE_STATE_NO_VERSION);
    EXPECT_EQ(version("ENGINE"), "");
    // The list holds names as written: "defs" is another module.
    EXPECT_EQ(state("defs"), MODULE_STATE_NO_VERSION);
    EXPECT_EQ(state("DEFS"), MODULE_STATE_CHECK);
    EXPECT_EQ(staged_names(temp_dir()), std::vector<std::string>{"module-defs.info"});
}

TEST_F(InfoCacheScan, AModuleRightBehindTheLastOneIsFoundToo) {
    force_ = 1;
    std::string a = module("ENGINE", "1.0.0.0");
    std::string b = module("DEFS", "1.0.0.0");
    // The two parts follow each other with nothing between, so the scan must start the next module
    // right at the end of the last one.
    ASSERT_EQ(scan("<ROOT>" + a + b + "</ROOT>"), 0);
    EXPECT_EQ(state("ENGINE"), MODULE_STATE_CHECK);
    EXPECT_EQ(state("DEFS"), MODULE_STATE_CHECK);
    std::string written;
    written = staged_parts(temp_dir())["module-defs.info"];
    EXPECT_EQ(written, b);
}

TEST_F(InfoCacheScan, DamagedFilesAndPartsAreRefused) {
    struct Row {
        const char *what;
        std::string content;
        int result;
        std::vector<int32_t> messages;
    } rows[] = {
        {"empty file", "", UPD_ERR_MALFORMED, {MSG_MODULE_SEGMENT.id}},
        {"text before the first NUL only",
         std::string("\0<MODULE NAME=\"A\"></MODULE>", 27),
         UPD_ERR_MALFORMED,
         {MSG_MODULE_SEGMENT.id}},
        {"no closing tag",
         "<ROOT><MODULE NAME=\"A\"><VERSION value=\"1.0.0.0\"/></ROOT>",
         UPD_ERR_MALFORMED,
         {MSG_MODULE_SEGMENT.id}},
        {"not well-formed",
         "<MODULE NAME=\"A\"><VERSION></MODULE>",
         UPD_ERR_MALFORMED,
         {MSG_MODULE_SEGMENT.id}},
        {"no NAME",
         "<MODULE><VERSION value=\"1.0.0.0\"/></MODULE>",
         UPD_ERR_MALFORMED,
         {MSG_MODULE_SEGMENT.id}},
        {"name leaving the directory",
         module("../../escape", "1.0.0.0"),
         UPD_ERR_MALFORMED,
         {MSG_MODULE_SEGMENT.id}},
        {"VERSION not strict", module("A", "1.2"), UPD_ERR_MIRROR_COPY, {MSG_VERSION_PARSE.id}},
        {"no module at all", "<ROOT></ROOT>", 0, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        restart();
        g_messages.clear();
        force_ = 1;
        EXPECT_EQ(scan(r.content), r.result);
        EXPECT_EQ(ids(), r.messages);
        // The first message is always an error whose code is the scan's result.
        if (!g_messages.empty()) {
            EXPECT_EQ(g_messages[0].level, REPORT_ERROR);
            EXPECT_EQ(g_messages[0].code, r.result);
        }
        if (!g_messages.empty() && g_messages[0].id == MSG_MODULE_SEGMENT.id) {
            EXPECT_EQ(g_messages[0].args, std::vector<std::string>{tmp_.file("product.info")});
        }
    }
    // The refused name "../../escape" must not have led to a file outside the cache directory.
    EXPECT_FALSE(std::filesystem::exists(tmp_.file("escape.info")));
    EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/../module-escape.info"));

    g_messages.clear();
    Str missing(tmp_.file("missing.info"));
    // A file that cannot be opened gives UPD_ERR_OPEN with its path; a null cache or a null flag
    // pointer is refused before any opening.
    EXPECT_EQ(infocache_scan_info_file(cache_, table_, &force_, missing.s, modules_, 1),
              UPD_ERR_OPEN);
    ASSERT_EQ(ids(), std::vector<int32_t>{MSG_OPEN_FAILED.id});
    EXPECT_EQ(g_messages[0].args[0], tmp_.file("missing.info"));
    EXPECT_EQ(infocache_scan_info_file(nullptr, table_, &force_, missing.s, modules_, 1),
              UPD_ERR_ARGUMENT);
    EXPECT_EQ(infocache_scan_info_file(cache_, table_, nullptr, missing.s, modules_, 1),
              UPD_ERR_ARGUMENT);
}

// A failing scan takes the temporary directory with it, also the parts that
// earlier modules wrote into it.
TEST_F(InfoCacheScan, AFailedScanRemovesTheTemporaryDirectory) {
    force_ = 1;
    ASSERT_EQ(scan(info_file({module("ENGINE", "1.0.0.0")}), 1, "one.info"), 0);
    std::string temp = temp_dir();
    ASSERT_EQ(staged_names(temp), std::vector<std::string>{"module-engine.info"});
    g_messages.clear();
    // A module version that does not parse ends the next scan.
    EXPECT_EQ(scan(info_file({module("DEFS", "1.0.x")}), 1, "two.info"), UPD_ERR_MIRROR_COPY);
    ASSERT_EQ(ids(), std::vector<int32_t>{MSG_VERSION_PARSE.id});
    EXPECT_FALSE(std::filesystem::exists(temp));
    // Nothing left to commit.
    EXPECT_EQ(infocache_commit(cache_), 0);
    EXPECT_TRUE(files_in(cache_dir_).empty());
}

TEST_F(InfoCacheScan, ATemporaryDirectoryThatCannotBeMadeGives607) {
    // The cache directory lies below a regular file.
    ASSERT_TRUE(dvx_test::write_file(tmp_.file("plain"), "x"));
    // A directory below a regular file cannot be made, so the scan fails with UPD_ERR_DIRECTORY
    // and the system's ENOTDIR as code. The message names the temporary directory it tried to
    // make.
    Str dir(tmp_.file("plain/idx"));
    infocache_set_target_dir(cache_, dir.s);
    force_ = 1;
    EXPECT_EQ(scan(info_file({module("ENGINE", "1.0.0.0")})), UPD_ERR_DIRECTORY);
    ASSERT_EQ(ids(), std::vector<int32_t>{MSG_DIRECTORY.id});
    EXPECT_EQ(g_messages[0].level, REPORT_ERROR);
    EXPECT_EQ(g_messages[0].code, ENOTDIR);
    EXPECT_EQ(g_messages[0].args[0].rfind(tmp_.file("plain/idx/cache-tmp_"), 0), 0u);

    // Without a cache directory no temporary name can be made.
    restart();
    g_messages.clear();
    Str empty("");
    // With an empty target directory no temporary name can be formed, and the same error follows.
    infocache_set_target_dir(cache_, empty.s);
    EXPECT_EQ(scan(info_file({module("ENGINE", "1.0.0.0")})), UPD_ERR_DIRECTORY);
    EXPECT_EQ(ids(), std::vector<int32_t>{MSG_DIRECTORY.id});
}

// A "cache-tmp_" directory left by a run that never committed holds parts
// of modules that were never installed; none of them may reach the cache.
// The parts of a check wait in a new private directory.
TEST_F(InfoCacheScan, ALeftOverTemporaryDirectoryStartsEmpty) {
    std::string stale = cache_dir_ + "/cache-tmp_Ab12Cd";
    // A left-over directory with a stale part; the scan must not reuse it.
    ASSERT_TRUE(dvx_test::write_file(stale + "/module-old.info", module("OLD", "9.0.0.0")));
    force_ = 1;
    ASSERT_EQ(scan(info_file({module("ENGINE", "1.0.0.0")})), 0);
    // The scan makes a new directory and removes the stale one with its part, so module-old.info
    // never reaches the cache.
    EXPECT_NE(temp_dir(), stale);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_EQ(temp_dir().rfind(cache_dir_ + "/cache-tmp_", 0), 0u) << temp_dir();
    struct stat st;
    ASSERT_EQ(stat(temp_dir().c_str(), &st), 0);
    // The new directory is open to its owner only, mode 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(staged_names(temp_dir()), std::vector<std::string>{"module-engine.info"});
    ASSERT_EQ(infocache_commit(cache_), 0);
    EXPECT_EQ(files_in(cache_dir_), std::vector<std::string>{"module-engine.info"});
}

using InfoCacheCommit = CacheTest;

TEST_F(InfoCacheCommit, CopiesExactlyTheModuleFilesOverTheCache) {
    // No scan has run, so there is no temporary directory; the commit has nothing to do and
    // returns 0.
    EXPECT_EQ(infocache_commit(cache_), 0);  // nothing written yet
    cache_file("module-engine.info", module("ENGINE", "1.0.0.0"));
    cache_file("module-keep.info", module("KEEP", "1.0.0.0"));
    force_ = 1;
    ASSERT_EQ(scan(info_file({module("ENGINE", "2.0.0.0")})), 0);
    // Files that are not module files, and a directory with a module file's name, are added to the
    // temporary directory; the commit must not copy any of them.
    ASSERT_TRUE(dvx_test::write_file(temp_dir() + "/notes.txt", "x"));
    ASSERT_TRUE(dvx_test::write_file(temp_dir() + "/module-x.info.part", "x"));
    ASSERT_TRUE(dvx_test::make_dirs(temp_dir() + "/module-sub.info"));

    ASSERT_EQ(infocache_commit(cache_), 0);
    // module-keep.info, which the scan never touched, stays; the commit only adds or replaces
    // module files.
    EXPECT_EQ(files_in(cache_dir_),
              (std::vector<std::string>{"module-engine.info", "module-keep.info"}));
    EXPECT_FALSE(std::filesystem::exists(cache_dir_ + "/module-sub.info"));
    std::string now;
    ASSERT_TRUE(dvx_test::read_file(cache_dir_ + "/module-engine.info", &now));
    EXPECT_EQ(now, module("ENGINE", "2.0.0.0"));
    // A second commit copies the same again.
    EXPECT_EQ(infocache_commit(cache_), 0);
}

TEST_F(InfoCacheCommit, AListingThatFailsGives603) {
    force_ = 1;
    ASSERT_EQ(scan(info_file({module("ENGINE", "2.0.0.0")})), 0);
    std::string temp = temp_dir();
    // The temporary directory has become a regular file.
    std::filesystem::remove_all(temp);
    ASSERT_TRUE(dvx_test::write_file(temp, "x"));
    g_messages.clear();
    EXPECT_EQ(infocache_commit(cache_), UPD_ERR_CACHE_COMMIT);
    ASSERT_EQ(ids(), std::vector<int32_t>{MSG_LIST_DIR.id});
    EXPECT_EQ(g_messages[0].level, REPORT_ERROR);
    EXPECT_EQ(g_messages[0].code, UPD_ERR_CACHE_COMMIT);
    ASSERT_EQ(g_messages[0].args.size(), 2u);
    EXPECT_EQ(g_messages[0].args[0], temp);
    EXPECT_FALSE(std::filesystem::exists(cache_dir_ + "/module-engine.info"));
}

// A staged parts file is read as it stands: a record that is damaged, or
// that names a file other than a module file of the cache directory, stops
// the commit with 603 and message 180, and writes nothing outside it.
TEST_F(InfoCacheCommit, ADamagedStagedPartsFileGives603AndWritesNothingElsewhere) {
    const std::string part = module("ENGINE", "1.0.0.0");
    // A record is "<name length> <part length>\n" followed by the name and the part.
    // "module-engine.info" has 18 characters, so the good record reads "18 <part size>\n" and then
    // the bytes.
    const std::string good = "18 " + std::to_string(part.size()) + "\nmodule-engine.info" + part;
    struct Row {
        const char *what;
        std::string bytes;
    } rows[] = {
        {"no lengths", "module-engine.info\n" + part},
        {"part longer than the file", "18 999999\nmodule-engine.info" + part},
        {"name outside the cache", "22 1\nmodule-../../evil.info" + std::string("x")},
        {"name of another kind", "8 1\nnotes.md" + std::string("x")},
        {"good record, then a cut one", good + "18 5\nmodule-"},
    };
    const std::string staged = cache_dir_ + "/cache-staged";
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Wiping the cache directory also removes the last row's staged directory, so each row's
        // parts file is the only one there.
        std::filesystem::remove_all(cache_dir_);
        ASSERT_TRUE(dvx_test::write_file(staged + "/module-parts", r.bytes));
        g_messages.clear();
        EXPECT_EQ(infocache_commit_staged(cache_), UPD_ERR_CACHE_COMMIT);
        EXPECT_EQ(ids(), std::vector<int32_t>{MSG_MODULE_SEGMENT.id});
        EXPECT_FALSE(std::filesystem::exists(tmp_.file("evil.info")));
        EXPECT_FALSE(std::filesystem::exists(cache_dir_ + "/notes.md"));
    }
    // A good record alone is written as its module file.
    std::filesystem::remove_all(cache_dir_);
    ASSERT_TRUE(dvx_test::write_file(staged + "/module-parts", good));
    g_messages.clear();
    // A file holding only the good record commits its part byte for byte and removes the staged
    // directory.
    ASSERT_EQ(infocache_commit_staged(cache_), 0);
    std::string written;
    ASSERT_TRUE(dvx_test::read_file(cache_dir_ + "/module-engine.info", &written));
    EXPECT_EQ(written, part);
    EXPECT_FALSE(std::filesystem::exists(staged));
}

TEST_F(InfoCacheCommit, ACopyThatFailsGives603AndNamesSourceAndTarget) {
    force_ = 1;
    ASSERT_EQ(scan(info_file({module("ENGINE", "2.0.0.0")})), 0);
    // A directory stands where the cached file goes.
    ASSERT_TRUE(dvx_test::make_dirs(cache_dir_ + "/module-engine.info"));
    g_messages.clear();
    EXPECT_EQ(infocache_commit(cache_), UPD_ERR_CACHE_COMMIT);
    ASSERT_EQ(ids(), std::vector<int32_t>{MSG_COPY_FAILED.id});
    EXPECT_EQ(g_messages[0].code, UPD_ERR_CACHE_COMMIT);
    ASSERT_EQ(g_messages[0].args.size(), 3u);
    // MSG_COPY_FAILED names the temporary directory's "module-parts" file as source, the cache
    // directory as target, and a non-empty reason third.
    EXPECT_EQ(g_messages[0].args[0], temp_dir() + "/module-parts");
    EXPECT_EQ(g_messages[0].args[1], cache_dir_);
    EXPECT_FALSE(g_messages[0].args[2].empty());
    // The temporary directory is left in place for another try.
    EXPECT_EQ(staged_names(temp_dir()), std::vector<std::string>{"module-engine.info"});
}

using InfoCacheSigned = CacheTest;

TEST_F(InfoCacheSigned, SignedPartsAreCachedWithTheirSignatureComment) {
    // Signed entries on: each part in an information file must be followed by its signature
    // comment, and cached files must carry an accepted one.
    set_signed(1);
    std::string engine = signed_part(tmp_.path(), module("ENGINE", "2.0.0.0"));
    std::string defs = signed_part(tmp_.path(), module("DEFS", "1.0.0.0"));
    // The signed part must contain this marker text from the signing helper.
    ASSERT_NE(engine.find("62F3AB0132FDXCSE"), std::string::npos);
    // The cached DEFS is the same signed part: unchanged under mode 0.
    cache_file("module-defs.info", defs);
    cache_file("module-engine.info", signed_part(tmp_.path(), module("ENGINE", "1.0.0.0")));

    ASSERT_EQ(scan(info_file({engine, defs}), INFOCACHE_MODE_HIGHER), 0);
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(state("ENGINE"), MODULE_STATE_CHECK);
    EXPECT_EQ(state("DEFS"), MODULE_STATE_UNCHANGED);
    ASSERT_EQ(infocache_commit(cache_), 0);
    std::string now;
    ASSERT_TRUE(dvx_test::read_file(cache_dir_ + "/module-engine.info", &now));
    // The stored file is the part with its signature comment, byte for byte, so the signature
    // check succeeds on it.
    EXPECT_EQ(now, engine);
    // What the commit stored passes the signature check the next run makes.
    Str path(cache_dir_ + "/module-engine.info");
    EXPECT_EQ(session_check_signature(path.s, record, &context_, pool_), 0);
}

TEST_F(InfoCacheSigned, CachedFilesWithoutAnAcceptedSignatureAreUnusable) {
    set_signed(1);
    std::string plain = module("ENGINE", "1.0.0.0");
    std::string tampered = signed_part(tmp_.path(), plain);
    // The version is changed after signing, so the signature no longer matches the text.
    tampered.replace(tampered.find("1.0.0.0"), 7, "1.0.0.9");
    struct Row {
        const char *what;
        std::string cached;
    } rows[] = {
        {"unsigned", plain},
        {"changed after signing", tampered},
        {"bad signature", signed_part(tmp_.path(), plain, {"--corrupt-signature"})},
    };
    std::string index = signed_part(tmp_.path(), module("ENGINE", "1.0.0.0"));
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        restart();
        g_messages.clear();
        force_ = 0;
        cache_file("module-engine.info", r.cached);
        // Each unusable cached file gives MSG_SIGNATURE_INVALID naming the cached file, then a
        // forced restart.
        EXPECT_EQ(scan(info_file({index})), UPD_RESTART_FORCED);
        ASSERT_EQ(ids(), (std::vector<int32_t>{MSG_SIGNATURE_INVALID.id, MSG_CACHE_RESTART.id}));
        EXPECT_EQ(g_messages[0].args[0], cache_dir_ + "/module-engine.info");
    }

    // Without signed entries the same unsigned file is a good cached copy.
    restart();
    set_signed(0);
    g_messages.clear();
    force_ = 0;
    cache_file("module-engine.info", plain);
    // With signing off, the unsigned copy is accepted; equal versions under INFOCACHE_MODE_HIGHER
    // leave the module unchanged.
    EXPECT_EQ(scan(info_file({plain}), INFOCACHE_MODE_HIGHER), 0);
    EXPECT_EQ(state("ENGINE"), MODULE_STATE_UNCHANGED);
}

TEST_F(InfoCacheSigned, APartWithoutItsCommentEndsTheScanWithoutAReport) {
    set_signed(1);
    force_ = 1;
    std::string first = signed_part(tmp_.path(), module("ENGINE", "1.0.0.0"));
    // The first part has its signature comment but DEFS has none, so the scan fails with
    // UPD_ERR_MALFORMED and reports nothing.
    EXPECT_EQ(scan(info_file({first, module("DEFS", "1.0.0.0")})), UPD_ERR_MALFORMED);
    EXPECT_TRUE(g_messages.empty());
    // A comment opened but never closed is no better.
    restart();
    force_ = 1;
    // A comment opened after the part but never closed counts as no comment.
    EXPECT_EQ(scan("<ROOT>" + module("DEFS", "1.0.0.0") + "<!-- open</ROOT>"), UPD_ERR_MALFORMED);
    EXPECT_TRUE(g_messages.empty());
}

// What a scan leaves behind: its result, its messages, the state of each
// module name and the parts written.
struct ScanOutcome {
    int result = 0;
    std::vector<int32_t> messages;
    // One state per probed name, in the order of the names list, with -1 for a name absent from
    // the table.
    std::vector<int32_t> states;
    // Pairs of staged file name and content, so both runs must stage the same parts with the same
    // bytes.
    std::vector<std::pair<std::string, std::string>> written;
};

using InfoCacheDocument = CacheTest;

// The loader hands the scan its parse of the whole file. Where that parse
// could read a module otherwise than its part read alone, the scan must
// still come to what parsing each part gives: each row is a well-formed
// document, scanned once from the file and once with its parse.
TEST_F(InfoCacheDocument, TheParsedFileGivesWhatParsingEachPartGives) {
    const std::string a = module("A", "1.0.0.0");
    const std::string b = module("B", "2.0.0.0");
    struct Row {
        const char *what;
        std::string content;
        uint8_t signed_entries;
    } rows[] = {
        {"plain modules", info_file({a, b}), 0},
        {"module right behind another", "<ROOT>" + a + b + "</ROOT>", 0},
        {"no module", "<ROOT><GROUP/></ROOT>", 0},
        {"end tag text in a comment",
         "<ROOT><MODULE NAME=\"A\"><VERSION value=\"1.0.0.0\"/><!-- </MODULE> --></MODULE ></ROOT>",
         0},
        {"end tag with a blank",
         "<ROOT><MODULE NAME=\"A\"><VERSION value=\"1.0.0.0\"/></MODULE >" + b + "</ROOT>", 0},
        {"self-closing module", "<ROOT><MODULE NAME=\"A\"/><!-- </MODULE> --></ROOT>", 0},
        {"start tag text in a comment", "<ROOT><!-- <MODULE -->" + a + "</ROOT>", 0},
        {"start tag text in a section",
         "<ROOT><MODULE NAME=\"A\"><X><![CDATA[<MODULE NAME=\"B\">]]></X>"
         "<VERSION value=\"1.0.0.0\"/></MODULE></ROOT>",
         0},
        {"module below another element", "<ROOT><GROUP>" + a + "</GROUP>" + b + "</ROOT>", 0},
        {"module as the root", a, 0},
        {"longer element name", "<ROOT><MODULEX NAME=\"X\"></MODULEX>" + a + "</ROOT>", 0},
        // A document type that declares anything is refused before any
        // scan; one whose subset holds only a comment is not.
        {"declaration in a comment of the document type",
         "<!DOCTYPE ROOT [<!-- <!ATTLIST MODULE NAME CDATA \"DEF\"> -->]>"
         "<ROOT><MODULE><VERSION value=\"1.0.0.0\"/></MODULE></ROOT>",
         0},
        {"namespace declared on the root",
         "<ROOT xmlns:p=\"urn:x\"><MODULE NAME=\"A\" p:x=\"1\"><VERSION value=\"1.0.0.0\"/>"
         "</MODULE></ROOT>",
         0},
        {"another encoding",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><ROOT><MODULE NAME=\"\xC4\">"
         "<VERSION value=\"1.0.0.0\"/></MODULE></ROOT>",
         0},
        {"declared UTF-8", "<?xml version=\"1.0\" encoding='utf-8'?>\n<ROOT>" + a + b + "</ROOT>",
         0},
        {"signed parts", "<ROOT>" + a + "\n<!-- s1 -->" + b + "<!-- s2 --></ROOT>", 1},
        {"element between a part and its comment", "<ROOT>" + a + "<X/><!-- s1 --></ROOT>", 1},
        {"signed part without comment", "<ROOT>" + a + "<!-- s1 -->" + b + "</ROOT>", 1},
    };
    // The probed names include ones that only a wrong reading of some row would produce, such as
    // DEF from the commented attribute default, and X from the longer element name.
    const std::vector<std::string> names = {"A", "B", "DEF", "X", "\xC3\x84"};
    auto run = [&](const Row &r, bool with_document) {
        // Each run starts from the same clean state, with the row's signing setting, no temporary
        // directory and the forced flag on, so the two runs differ only in how the file reaches
        // the scan.
        restart();
        set_signed(r.signed_entries);
        infocache_remove_temp(cache_);
        g_messages.clear();
        force_ = 1;
        ScanOutcome out;
        std::string path = tmp_.file("product.info");
        EXPECT_TRUE(dvx_test::write_file(path, r.content));
        Str p(path);
        if (with_document) {
            apr_pool_t *parse = nullptr;
            EXPECT_EQ(apr_pool_create(&parse, pool_), APR_SUCCESS);
            // The document is parsed in its own pool, destroyed right after the scan, so the scan
            // must keep nothing from it.
            apr_xml_doc *doc = xml_parse_buffer(r.content.data(), r.content.size(), parse);
            EXPECT_NE(doc, nullptr) << "the row must be a well-formed document";
            out.result = infocache_scan_info_text(cache_, table_, &force_, p.s, r.content.data(),
                                                  r.content.size(), doc, modules_,
                                                  INFOCACHE_MODE_EQUAL_OR_HIGHER);
            apr_pool_destroy(parse);
        } else {
            out.result = infocache_scan_info_file(cache_, table_, &force_, p.s, modules_,
                                                  INFOCACHE_MODE_EQUAL_OR_HIGHER);
        }
        out.messages = ids();
        for (const std::string &name : names) {
            Str n(name);
            ModuleState *entry = session_state_find(table_, n.s);
            out.states.push_back(entry != nullptr ? entry->state : -1);
        }
        // Without a temporary directory the scan wrote no part, so written stays empty.
        if (!dstr_is_empty(cache_->temp_dir)) {
            for (const auto &[file, content] : staged_parts(temp_dir()))
                out.written.emplace_back(file, content);
        }
        return out;
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ScanOutcome parts = run(r, false);
        ScanOutcome document = run(r, true);
        EXPECT_EQ(document.result, parts.result);
        EXPECT_EQ(document.messages, parts.messages);
        EXPECT_EQ(document.states, parts.states);
        EXPECT_EQ(document.written, parts.written);
    }
    // The plain rows did classify their modules: the comparison is not
    // between two scans that both refused everything.
    ScanOutcome plain = run(rows[0], true);
    EXPECT_EQ(plain.result, 0);
    EXPECT_EQ(plain.states[0], MODULE_STATE_CHECK);
    EXPECT_EQ(plain.written.size(), 2u);
}

}  // namespace
