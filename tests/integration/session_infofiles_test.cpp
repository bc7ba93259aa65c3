// Information files served by two real HTTP servers on 127.0.0.1: the list
// under a server directory with its INCLUDEs, fail-over on a damaged or
// missing file, the reload after a missing cached module without a second
// download, mirror copies, and hostile names that never reach the server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/infofiles/infofiles_support.h"

namespace {

using namespace infofiles_test;
using dvx_test::HttpRule;

// Drives the information-file load through two HTTP sources set up by the base fixture's
// make_sources(true). Each test publishes gzipped information files with put, names the list to
// load with list, then calls create() and load(). It checks three things: the paths each server
// was asked for, the messages and counters the host recorded in g_host, and the modules found in
// session_->info_tree. Tests that loop over cases destroy the session at the end of each one, so
// the next create() starts from a new session with fresh request logs.
class HttpInfoFiles : public InfoFilesTest {
   protected:
    void SetUp() override {
        InfoFilesTest::SetUp();
        // The base SetUp must run first; the sources are made afterwards.
        make_sources(true);
    }
};

TEST_F(HttpInfoFiles, ListAndIncludesComeFromTheSelectedServer) {
    ASSERT_TRUE(a_->put("prod/main.info.gz",
                        info_gz(module("A", file("a.dll") + child("INCLUDE", "engine.upd")) +
                                module("VDF", file("v.dat")))));
    ASSERT_TRUE(a_->put("prod/engine.info.gz",
                        info_gz(module("ENGINE", child("SOURCE", "eng") + file("e.dll")))));
    ASSERT_TRUE(a_->put("prod/more.info.gz", info_gz(module("B", file("b.dll")), Line::kMd5)));
    // Only the main and more files are listed; engine.info.gz is reached through the INCLUDE
    // "engine.upd" in module A.
    list("prod/main.info.gz,prod/more.info.gz");
    create();
    ASSERT_EQ(load(), 0) << ::testing::PrintToString(ids());
    // Order matters: the include is fetched right after main.info.gz, before the next list entry,
    // and every path carries the server's "/base" prefix.
    EXPECT_EQ(a_->requested(),
              (std::vector<std::string>{"/base/prod/main.info.gz", "/base/prod/engine.info.gz",
                                        "/base/prod/more.info.gz"}));
    // Every file was on a_, so the second server was never asked.
    EXPECT_TRUE(b_->requested().empty());
    apr_xml_elem *a = find_module(session_->info_tree, "A");
    ASSERT_NE(a, nullptr);
    // The included module's file list is added after A's own, giving a.dll then e.dll.
    EXPECT_EQ(file_names(a), (std::vector<std::string>{"a.dll", "e.dll"}));
    // A had no SOURCE, so the included one joins it.
    EXPECT_STREQ(xml_child_attr(a, "SOURCE", "value"), "eng");
    EXPECT_NE(find_module(session_->info_tree, "B"), nullptr);
    EXPECT_NE(find_module(session_->info_tree, "VDF"), nullptr);
    // Every download went through the host's file callbacks.
    EXPECT_EQ(g_host.count('b'), 3u);
    EXPECT_EQ(g_host.count('e'), 3u);
    // No file element is left on the progress state once the load is done.
    EXPECT_EQ(session_->progress.file_element, nullptr);
}

TEST_F(HttpInfoFiles, DamagedOrMissingFilesMoveToTheNextServer) {
    std::string good = info_gz(module("A", file("a.dll")));
    struct Case {
        const char *what;
        HttpRule rule;
        std::string content;
    } cases[] = {
        {"bad checksum", HttpRule{}, info_gz(module("A", file("a.dll")), Line::kBad)},
        {"corrupt gzip", HttpRule{}, good.substr(0, good.size() - 12)},
        {"not found", HttpRule::status_code(404), good},
        {"cut body", HttpRule::cut(10), good},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(a_->put("a.info.gz", c.content));
        ASSERT_TRUE(b_->put("a.info.gz", good));
        ASSERT_TRUE(a_->server()->clear_rules());
        // The checksum and gzip cases serve a_'s content unchanged; only a nonzero status or a
        // non-negative cut installs a rule for the path.
        if (c.rule.status != 0 || c.rule.cut_after >= 0) {
            ASSERT_TRUE(a_->server()->set_rule("/base/a.info.gz", c.rule));
        }
        a_->clear_requests();
        b_->clear_requests();
        list("a.info.gz");
        create();
        // In every case a_ is tried once, refused, and b_'s good copy is loaded.
        EXPECT_EQ(load(), 0) << ::testing::PrintToString(ids());
        EXPECT_EQ(selected(), b_->base());
        EXPECT_EQ(a_->requested(), std::vector<std::string>{"/base/a.info.gz"});
        EXPECT_EQ(b_->requested(), std::vector<std::string>{"/base/a.info.gz"});
        EXPECT_EQ(g_host.servers, std::vector<std::string>{b_->base()});
        EXPECT_NE(find_module(session_->info_tree, "A"), nullptr);
        // Destroyed here so the next case's create() gets a new session.
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
    // Bad on both: the check fails with no server left.
    ASSERT_TRUE(a_->server()->clear_rules());
    std::string bad = info_gz(module("A", file("a.dll")), Line::kBad);
    ASSERT_TRUE(a_->put("a.info.gz", bad));
    ASSERT_TRUE(b_->put("a.info.gz", bad));
    // The list is still "a.info.gz" from the loop, and with no rules left a_ serves its bad copy
    // in full.
    create();
    EXPECT_EQ(load(), UPD_ERR_NO_SERVER);
    EXPECT_EQ(ids().back(), MSG_NO_SERVER.id);
    EXPECT_EQ(session_->info_tree, nullptr);
}

TEST_F(HttpInfoFiles, ReloadAfterAMissingCachedModuleDownloadsNothingTwice) {
    ASSERT_TRUE(a_->put("a.info.gz", info_gz(module("MA", file("a.dll"), "1.0.0.0"))));
    ASSERT_TRUE(a_->put(
        "b.info.gz", info_gz(module("MB", file("b.dll") + child("INCLUDE", "i.upd"), "1.0.0.0"))));
    ASSERT_TRUE(a_->put("i.info.gz", info_gz(module("I", file("i.dll")))));
    list("a.info.gz,b.info.gz");
    create();
    ASSERT_EQ(load(), 0) << ::testing::PrintToString(ids());
    // The missing cache file triggers exactly one restart message, a warning carrying
    // UPD_RESTART_FORCED.
    std::vector<Message> restart = g_host.with_id(MSG_CACHE_RESTART.id);
    ASSERT_EQ(restart.size(), 1u);
    EXPECT_EQ(restart[0].level, REPORT_WARNING);
    EXPECT_EQ(restart[0].code, UPD_RESTART_FORCED);
    // The first module's missing cache file stopped the first pass at once;
    // the reload took a.info.gz from its slot and fetched the rest once.
    EXPECT_EQ(a_->requested(),
              (std::vector<std::string>{"/base/a.info.gz", "/base/b.info.gz", "/base/i.info.gz"}));
    // The forced restart leaves the configuration asking for a full update.
    EXPECT_EQ(session_->config->force_update, 1);
    EXPECT_EQ(file_names(find_module(session_->info_tree, "MB")),
              (std::vector<std::string>{"b.dll", "i.dll"}));
    // New module parts wait in the cache's temporary directory for the commit.
    EXPECT_TRUE(files_in_cache().empty());
    // The commit moves the parts into the cache, named after the lower-cased module ids.
    ASSERT_EQ(infocache_commit(session_->info_cache), 0);
    EXPECT_EQ(files_in_cache(), (std::vector<std::string>{"module-ma.info", "module-mb.info"}));
}

TEST_F(HttpInfoFiles, MirrorModeCopiesDownloadedFilesUnderTheirNames) {
    ASSERT_TRUE(a_->put("p/a.info.gz", info_gz(module("A", child("INCLUDE", "i.upd")))));
    ASSERT_TRUE(a_->put("p/i.info.gz", info_gz(module("I", file("i.dll")))));
    // Install mode 0 with direct file names keeps a copy of each downloaded file under install/,
    // at its path on the server.
    settings_.s.install_mode = 0;
    settings_.s.direct_file_names = 1;
    list("p/a.info.gz");
    create();
    ASSERT_EQ(load(), 0) << ::testing::PrintToString(ids());
    std::string content;
    EXPECT_TRUE(dvx_test::read_file(work_.file("install/p/a.info.gz"), &content));
    // The copy holds the gzipped bytes as served, not the unpacked XML.
    EXPECT_EQ(content, info_gz(module("A", child("INCLUDE", "i.upd"))));
    // The included file is copied too, into p/ beside the file that named it.
    EXPECT_TRUE(dvx_test::read_file(work_.file("install/p/i.info.gz"), &content));
}

TEST_F(HttpInfoFiles, HostileNamesNeverReachAServer) {
    ASSERT_TRUE(a_->put("p/a.info.gz", info_gz(module("A", child("INCLUDE", "../../x.upd")))));
    list("p/a.info.gz");
    create();
    // The parent file is fetched, but its include climbs out of the tree, so the load fails with
    // UPD_ERR_INCLUDE before any further request.
    EXPECT_EQ(load(), UPD_ERR_INCLUDE);
    EXPECT_EQ(a_->requested(), std::vector<std::string>{"/base/p/a.info.gz"});
    ASSERT_EQ(upd_session_destroy(&session_), 0);

    a_->clear_requests();
    // This time the list entry itself climbs out; it is refused before either server is asked, so
    // no server is left.
    list("../p/a.info.gz");
    create();
    EXPECT_EQ(load(), UPD_ERR_NO_SERVER);
    EXPECT_TRUE(a_->requested().empty());
    EXPECT_TRUE(b_->requested().empty());
}

}  // namespace
