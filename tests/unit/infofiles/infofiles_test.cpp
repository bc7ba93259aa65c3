// The information-file loader over two local update directories: the
// vocabulary table, the list rules, the merged ROOT, INCLUDE and DEPEND,
// fail-over on damaged files, the reload after a missing cached module, and
// hostile names and includes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/checksum.h"
#include "tests/unit/infofiles/infofiles_support.h"

namespace {

using namespace infofiles_test;

TEST(InfoVocabulary, TableIsCompleteAndInOrder) {
    // Index order matters: MD5 and FILE each appear twice, once as element names and once as type
    // values.
    const std::vector<std::string> expected = {
        "ROOT",       "UPDATE",    "MODULE",   "SOURCE",     "FILE",         "value",
        "isDirty",    "true",      "false",    "ZIPSIZE",    "NAME",         "DESTINATION",
        "INCLUDE",    "COPYONCE",  "FILESIZE", "OS",         "EXT",          "PRE",
        "PRETEST",    "POST",      "UNPOST",   "SELFUPDATE", "DXSELFUPDATE", "isDirtyModule",
        "VERSION",    "DEPEND",    "GROUP",    "PROTECTION", "VDF",          "TBE2",
        "VdfDate",    "MD5",       "CHECKSUM", "FILEMD5",    "PEFILEMD5",    "ZIPMD5",
        "OLDFILEMD5", "algorithm", "MD5",      "SHA256",     "type",         "IDX",
        "INFO",       "FILE",      "PEFILE",   "ZIP",        "OLDFILE"};
    // The table must have exactly as many names as INFO_NAME_COUNT.
    ASSERT_EQ(expected.size(), static_cast<size_t>(INFO_NAME_COUNT));
    for (int i = 0; i < INFO_NAME_COUNT; ++i) {
        ASSERT_NE(info_name(i), nullptr) << i;
        EXPECT_EQ(expected[i], info_name(i)) << i;
    }
    // Both ends out of range give null.
    EXPECT_EQ(info_name(-1), nullptr);
    EXPECT_EQ(info_name(INFO_NAME_COUNT), nullptr);
    // The type values line up with the checksum type codes.
    EXPECT_STREQ(info_name(static_cast<int>(INFO_TYPE_IDX) + CHECKSUM_TYPE_ZIP), "ZIP");
    EXPECT_STREQ(info_name(static_cast<int>(INFO_TYPE_IDX) + CHECKSUM_TYPE_OLDFILE), "OLDFILE");
    EXPECT_STREQ(info_name(INFO_IS_DIRTY_MODULE), "isDirtyModule");
    EXPECT_STREQ(info_name(INFO_VDF_DATE), "VdfDate");
}

class LocalInfoFiles : public InfoFilesTest {
   protected:
    void SetUp() override {
        InfoFilesTest::SetUp();
        // Both sources are directories under the work directory.
        make_sources(false);
    }
};

TEST_F(LocalInfoFiles, RepeatedNameLoadsOnceInListOrder) {
    ASSERT_TRUE(a_->put("a.info.gz", info_gz(module("MA", file("a.dll")))));
    ASSERT_TRUE(a_->put("b.info.gz", info_gz(module("MB", file("b.dll")), Line::kMd5)));
    // Space and comma both separate names, and the repeated a.info.gz is loaded only once, at its
    // first position.
    list("a.info.gz b.info.gz,a.info.gz");
    create();
    ASSERT_EQ(load(), 0) << ::testing::PrintToString(ids());
    InfoTree *tree = session_->info_tree;
    ASSERT_NE(tree, nullptr);
    EXPECT_STREQ(tree->root->name, "ROOT");
    // Each loaded file becomes one UPDATE child of ROOT, in list order.
    ASSERT_EQ(child_names(tree->root), (std::vector<std::string>{"UPDATE", "UPDATE"}));
    const apr_xml_elem *first = tree->root->first_child;
    EXPECT_STREQ(xml_attr_value(first->first_child, "NAME"), "MA");
    EXPECT_STREQ(xml_attr_value(first->next->first_child, "NAME"), "MB");
    EXPECT_EQ(names_of(session_->info_file_names),
              (std::vector<std::string>{"a.info.gz", "b.info.gz"}));
    // Both suffixes are taken from the list names.
    EXPECT_EQ(text(session_->download_suffix), ".gz");
    EXPECT_EQ(text(session_->info_suffix), ".info.gz");
    // Packed downloads and their unpacked files lie in the temporary directory.
    std::string content;
    // b.info.gz carries the MD5 checksum line, and its unpacked text is kept byte for byte.
    EXPECT_TRUE(dvx_test::read_file(work_.file("tmp/b.info"), &content));
    EXPECT_EQ(content, info_xml(module("MB", file("b.dll")), Line::kMd5));
    EXPECT_TRUE(g_host.messages.empty()) << ::testing::PrintToString(ids());
}

TEST_F(LocalInfoFiles, ListRulesFailBeforeAnythingIsFetched) {
    ASSERT_TRUE(a_->put("a.info.gz", info_gz(module("MA", file("a.dll")))));
    struct Case {
        const char *list;
        const char *local;
        int result;
        int32_t message;
    } cases[] = {
        {"", "", UPD_ERR_INTERNET_SETTINGS, MSG_INTERNET_SETTINGS.id},
        {" , \t", "", UPD_ERR_INTERNET_SETTINGS, MSG_INTERNET_SETTINGS.id},
        {"a.info.gz,b.info", "", UPD_ERR_INDEX, MSG_GZ_MIX.id},
        {"a.info,b.info", "", UPD_ERR_INDEX, MSG_GZ_MIX.id},
        {"a.info,b.info.gz", "", UPD_ERR_INDEX, MSG_GZ_MIX.id},
        {"a.info.gz", "/x/one.info.gz,/x/two.info.gz", UPD_ERR_INTERNET_SETTINGS,
         MSG_INTERNET_SETTINGS.id},
        {"a.info.gz b.info.gz", "/x/one.info.gz", UPD_ERR_INTERNET_SETTINGS,
         MSG_INTERNET_SETTINGS.id},
        {"a.info.gz", "/x/one.info", UPD_ERR_INDEX, MSG_GZ_MIX.id},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " | " + c.local);
        list(c.list);
        settings_.set(&UpdateSettings::local_product_info_file, c.local);
        // Each case makes its own session and destroys it at the end of the loop.
        create();
        EXPECT_EQ(load(), c.result);
        EXPECT_EQ(ids(), std::vector<int32_t>{c.message});
        EXPECT_EQ(session_->info_tree, nullptr);
        EXPECT_TRUE(g_host.progress.empty());
        // Each refusal comes before any download: no progress and no file in the temporary
        // directory.
        EXPECT_FALSE(std::filesystem::exists(work_.file("tmp/a.info.gz")));
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

TEST_F(LocalInfoFiles, LocalFilesStandForTheServerNames) {
    // The local file includes a file that only the server has, relative to
    // the directory of the server-side name at the same position.
    ASSERT_TRUE(
        dvx_test::write_file(work_.file("mine/one.info.gz"),
                             info_gz(module("MA", file("a.dll") + child("INCLUDE", "extra.upd")))));
    ASSERT_TRUE(
        dvx_test::write_file(work_.file("mine/two.info.gz"), info_gz(module("MB", file("b.dll")))));
    ASSERT_TRUE(a_->put("p/extra.info.gz", info_gz(module("X", file("x.dll")))));
    list("p/a.info.gz q/b.info.gz");
    // Two local names for two server names: each stands for the server name at its position.
    settings_.set(&UpdateSettings::local_product_info_file,
                  work_.file("mine/one.info.gz") + "," + work_.file("mine/two.info.gz"));
    create();
    ASSERT_EQ(load(), 0) << ::testing::PrintToString(ids());
    EXPECT_EQ(file_names(find_module(session_->info_tree, "MA")),
              (std::vector<std::string>{"a.dll", "x.dll"}));
    EXPECT_NE(find_module(session_->info_tree, "MB"), nullptr);
    // Only the include came from the server; the local files were unpacked in place.
    EXPECT_FALSE(std::filesystem::exists(work_.file("tmp/p/a.info.gz")));
    EXPECT_TRUE(std::filesystem::exists(work_.file("tmp/p/extra.info")));
    EXPECT_TRUE(std::filesystem::exists(work_.file("mine/one.info")));
    EXPECT_EQ(
        names_of(session_->info_file_names),
        (std::vector<std::string>{work_.file("mine/one.info.gz"), work_.file("mine/two.info.gz")}));
    // After the load the base path is the directory of the last list name, q.
    EXPECT_EQ(text(session_->info_base_path), "q");
}

TEST_F(LocalInfoFiles, IncludeMergesTheFirstModuleOfTheIncludedFile) {
    std::string main =
        module("A", child("SOURCE", "a-src") + file("a1.dll") + child("INCLUDE", "sub/part.upd") +
                        child("PRE", "a-pre.exe")) +
        module("B", file("b1.dll"));
    // The included module brings a SOURCE (ignored: A has one), a POST (taken),
    // files (always taken) and a further INCLUDE, loaded in turn.
    std::string part =
        module("PART", child("SOURCE", "other") + file("p1.dll") + child("POST", "p-post.exe") +
                           file("p2.dll") + child("INCLUDE", "deeper.upd")) +
        module("IGNORED", file("never.dll"));
    std::string deeper = module("DEEP", file("d1.dll") + child("PRE", "d-pre.exe"));
    ASSERT_TRUE(a_->put("p/main.info.gz", info_gz(main)));
    ASSERT_TRUE(a_->put("p/sub/part.info.gz", info_gz(part)));
    ASSERT_TRUE(a_->put("p/deeper.info.gz", info_gz(deeper)));
    list("p/main.info.gz");
    create();
    ASSERT_EQ(load(), 0) << ::testing::PrintToString(ids());
    // The INCLUDE is consumed: the first module of sub/part, and through it deeper, is appended
    // after A's own children. The included SOURCE and PRE are dropped because A has its own, while
    // POST and every FILE are kept.
    apr_xml_elem *a = find_module(session_->info_tree, "A");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(child_names(a),
              (std::vector<std::string>{"SOURCE", "FILE", "PRE", "FILE", "POST", "FILE", "FILE"}));
    EXPECT_EQ(file_names(a), (std::vector<std::string>{"a1.dll", "p1.dll", "p2.dll", "d1.dll"}));
    EXPECT_STREQ(xml_child_attr(a, "SOURCE", "value"), "a-src");
    EXPECT_STREQ(xml_child_attr(a, "PRE", "value"), "a-pre.exe");
    // Only the first module of an included file is merged; the rest of that file is not added.
    EXPECT_EQ(find_module(session_->info_tree, "IGNORED"), nullptr);
    EXPECT_EQ(file_names(find_module(session_->info_tree, "B")),
              std::vector<std::string>{"b1.dll"});
    EXPECT_TRUE(std::filesystem::exists(work_.file("tmp/p/sub/part.info")));
}

TEST_F(LocalInfoFiles, EveryModuleGetsItsIncludes) {
    // Each module resolves its own includes, so x.upd is merged into both A and B.
    ASSERT_TRUE(a_->put("main.info.gz", info_gz(module("A", child("INCLUDE", "x.upd")) +
                                                module("B", child("INCLUDE", "x.upd") +
                                                                child("INCLUDE", "y.upd")))));
    ASSERT_TRUE(a_->put("x.info.gz", info_gz(module("X", file("x.dll")))));
    ASSERT_TRUE(a_->put("y.info.gz", info_gz(module("Y", file("y.dll")))));
    list("main.info.gz");
    create();
    ASSERT_EQ(load(), 0) << ::testing::PrintToString(ids());
    EXPECT_EQ(file_names(find_module(session_->info_tree, "A")), std::vector<std::string>{"x.dll"});
    EXPECT_EQ(file_names(find_module(session_->info_tree, "B")),
              (std::vector<std::string>{"x.dll", "y.dll"}));
    // B keeps only the merged files; no INCLUDE element is left.
    EXPECT_EQ(child_names(find_module(session_->info_tree, "B")),
              (std::vector<std::string>{"FILE", "FILE"}));
}

TEST_F(LocalInfoFiles, BrokenIncludesFail) {
    struct Case {
        const char *what;
        std::string main;
        std::string included;
        int result;
        std::vector<int32_t> messages;
    } cases[] = {
        {"include without value", module("A", "<INCLUDE/>"), "", UPD_ERR_INCLUDE, {MSG_INCLUDE.id}},
        {"included file without module",
         module("A", child("INCLUDE", "inc.upd")),
         "<GROUP/>",
         UPD_ERR_INFO_FETCH,
         {MSG_INFO_FETCH.id}},
        {"included file whose first module is empty of children",
         module("A", child("INCLUDE", "inc.upd")),
         module("I", ""),
         0,
         {}},
        {"include cycle",
         module("A", child("INCLUDE", "inc.upd")),
         module("I", file("i.dll") + child("INCLUDE", "inc.upd")),
         UPD_ERR_INCLUDE,
         {MSG_INCLUDE_CYCLE.id}},
        {"included file that fails its checksum everywhere",
         module("A", child("INCLUDE", "inc.upd")),
         "bad",
         UPD_ERR_NO_SERVER,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(a_->put("main.info.gz", info_gz(c.main)));
        ASSERT_TRUE(b_->put("main.info.gz", info_gz(c.main)));
        if (c.included == "bad") {
            ASSERT_TRUE(a_->put("inc.info.gz", info_gz(module("I", ""), Line::kBad)));
            ASSERT_TRUE(b_->put("inc.info.gz", info_gz(module("I", ""), Line::kBad)));
        } else {
            ASSERT_TRUE(a_->put("inc.info.gz", info_gz(c.included)));
        }
        list("main.info.gz");
        create();
        EXPECT_EQ(load(), c.result) << ::testing::PrintToString(ids());
        // Fail-over reports a message per server, so only the last, no server, is checked there.
        if (c.result != UPD_ERR_NO_SERVER) {
            EXPECT_EQ(ids(), c.messages);
        } else {
            EXPECT_EQ(ids().back(), MSG_NO_SERVER.id);
        }
        // A tree exists only when the load succeeds.
        EXPECT_EQ(session_->info_tree != nullptr, c.result == 0);
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

TEST_F(LocalInfoFiles, MutualIncludeCycleEnds) {
    // x includes y and y includes x again.
    ASSERT_TRUE(a_->put("main.info.gz", info_gz(module("A", child("INCLUDE", "x.upd")))));
    ASSERT_TRUE(
        a_->put("x.info.gz", info_gz(module("X", file("x.dll") + child("INCLUDE", "y.upd")))));
    ASSERT_TRUE(
        a_->put("y.info.gz", info_gz(module("Y", file("y.dll") + child("INCLUDE", "x.upd")))));
    list("main.info.gz");
    create();
    EXPECT_EQ(load(), UPD_ERR_INCLUDE);
    ASSERT_EQ(ids(), std::vector<int32_t>{MSG_INCLUDE_CYCLE.id});
    // The message names the file that would be loaded a second time.
    EXPECT_EQ(g_host.messages[0].args, std::vector<std::string>{"x.info.gz"});
}

TEST_F(LocalInfoFiles, HostileIncludesAreRefused) {
    // A file that must never be read: next to the server directories.
    ASSERT_TRUE(
        dvx_test::write_file(work_.file("secret.info.gz"), info_gz(module("S", file("s.dll")))));
    // Parent steps, absolute paths, drive and UNC forms, backslash steps and "." are all refused.
    const char *values[] = {
        "../secret.upd",  "../../secret.upd",       "/etc/passwd",    "a/../../secret.upd",
        "C:\\secret.upd", "\\\\host\\share\\x.upd", "..\\secret.upd", "."};
    for (const char *value : values) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(a_->put("p/main.info.gz", info_gz(module("A", child("INCLUDE", value)))));
        list("p/main.info.gz");
        create();
        EXPECT_EQ(load(), UPD_ERR_INCLUDE);
        // The unsafe path is reported first, naming the value as written, and then the include
        // failure.
        EXPECT_EQ(ids(), (std::vector<int32_t>{MSG_UNSAFE_PATH.id, MSG_INCLUDE.id}));
        EXPECT_EQ(g_host.with_id(MSG_UNSAFE_PATH.id).at(0).args, std::vector<std::string>{value});
        // Only the top-level file was fetched.
        EXPECT_EQ(g_host.count('b'), 1u);
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

TEST_F(LocalInfoFiles, HostileListNamesAreRefusedOnEveryServer) {
    for (const char *name : {"../x.info.gz", "p/../../x.info.gz", "C:\\x.info.gz"}) {
        SCOPED_TRACE(name);
        list(name);
        create();
        Str n(name);
        Str out;
        // A direct fetch of a hostile name is refused at once and leaves the output empty.
        EXPECT_EQ(session_fetch_info_file(session_, n.s, &out.s), UPD_ERR_ARGUMENT);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(ids(), std::vector<int32_t>{MSG_UNSAFE_PATH.id});
        g_host.messages.clear();
        EXPECT_EQ(load(), UPD_ERR_NO_SERVER);
        // During a load each of the two servers refuses the name in turn, and then no server is
        // left.
        EXPECT_EQ(ids(),
                  (std::vector<int32_t>{MSG_UNSAFE_PATH.id, MSG_UNSAFE_PATH.id, MSG_NO_SERVER.id}));
        EXPECT_TRUE(g_host.progress.empty());
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

TEST_F(LocalInfoFiles, DamagedFileOnTheFirstServerComesFromTheNext) {
    std::string good = info_gz(module("MA", file("a.dll")));
    std::string xml_broken = info_xml(module("MA", file("a.dll")) + "<unclosed>");
    // Half the packed bytes: the gzip stream ends early.
    std::string gz_cut = good.substr(0, good.size() / 2);
    struct Case {
        const char *what;
        std::string bad;
        std::vector<int32_t> first_messages;
    } cases[] = {
        {"bad checksum", info_gz(module("MA", file("a.dll")), Line::kBad), {}},
        {"no checksum line", info_gz(module("MA", file("a.dll")), Line::kNone), {}},
        {"cut gzip", gz_cut, {}},
        {"malformed xml", gzip(xml_broken), {}},
        {"module without name", info_gz("<MODULE>" + file("a.dll") + "</MODULE>"), {MSG_XML.id}},
        {"module with empty name",
         info_gz("<MODULE NAME=\"\">" + file("a.dll") + "</MODULE>"),
         {MSG_XML.id}},
        {"unnamed module after a named one",
         info_gz(module("MA", file("a.dll")) + "<MODULE/>"),
         {MSG_XML.id}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(a_->put("a.info.gz", c.bad));
        ASSERT_TRUE(b_->put("a.info.gz", good));
        list("a.info.gz");
        create();
        EXPECT_EQ(load(), 0) << ::testing::PrintToString(ids());
        // After fail-over the second server stays selected.
        EXPECT_EQ(selected(), b_->base());
        EXPECT_FALSE(ids().empty());
        // Damaged modules report an XML error; every case reports at least one message before the
        // second server is tried.
        for (int32_t id : c.first_messages) {
            EXPECT_FALSE(g_host.with_id(id).empty()) << id;
        }
        EXPECT_NE(find_module(session_->info_tree, "MA"), nullptr);
        // The second server's good copy is what was unpacked.
        std::string content;
        EXPECT_TRUE(dvx_test::read_file(work_.file("tmp/a.info"), &content));
        EXPECT_EQ(content, info_xml(module("MA", file("a.dll"))));
        ASSERT_EQ(upd_session_destroy(&session_), 0);

        // With the damage on both servers nothing is left to try.
        ASSERT_TRUE(b_->put("a.info.gz", c.bad));
        create();
        EXPECT_EQ(load(), UPD_ERR_NO_SERVER);
        EXPECT_EQ(ids().back(), MSG_NO_SERVER.id);
        EXPECT_EQ(session_->info_tree, nullptr);
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

TEST_F(LocalInfoFiles, DependWorksBothWays) {
    // DEPEND values are split on commas, spaces and tabs, and names are matched without regard to
    // case. The duplicate b is listed once, and lower-case module d is recorded as D.
    std::string body = module("A", file("a.dll") + child("DEPEND", "b, c\tb")) +
                       module("d", file("d.dll") + child("DEPEND", "B")) + module("B", "") +
                       module("C", child("DEPEND", "E"));
    ASSERT_TRUE(a_->put("a.info.gz", info_gz(body)));
    ASSERT_TRUE(a_->put("x.info.gz", info_gz(module("E", file("e.dll")))));
    list("a.info.gz,x.info.gz");
    for (uint8_t depend : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(depend));
        settings_.s.depend = depend;
        // The update list is given in lower case and comes back as A.
        settings_.set(&UpdateSettings::update_modules, "a");
        create();
        ASSERT_EQ(load(), 0) << ::testing::PrintToString(ids());
        EXPECT_EQ(depends_on("B"), "A,D");
        EXPECT_EQ(depends_on("C"), "A");
        EXPECT_EQ(depends_on("E"), "C");
        EXPECT_EQ(depends_on("A"), "<none>");
        // A brings B and C; C, listed now, brings E (later in the same file).
        EXPECT_EQ(names_of(session_->update_modules),
                  depend ? std::vector<std::string>{"A"}
                         : (std::vector<std::string>{"A", "B", "C", "E"}));
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
    // Without a module list every module is compared and the list stays empty.
    settings_.s.depend = 0;
    settings_.set(&UpdateSettings::update_modules, "");
    create();
    ASSERT_EQ(load(), 0);
    EXPECT_TRUE(names_of(session_->update_modules).empty());
}

TEST_F(LocalInfoFiles, SecondLoadInTheSameSessionAddsNoDuplicates) {
    ASSERT_TRUE(a_->put("a.info.gz", info_gz(module("A", child("DEPEND", "B")))));
    list("a.info.gz");
    create();
    ASSERT_EQ(load(), 0);
    // Drops the merged tree as a fresh load would find it.
    apr_pool_clear(session_->xml_pool);
    session_->info_tree = nullptr;
    ASSERT_EQ(load(), 0);
    // The second load neither repeats dependency entries nor adds the file name again.
    EXPECT_EQ(depends_on("B"), "A");
    EXPECT_EQ(names_of(session_->info_file_names), std::vector<std::string>{"a.info.gz"});
}

TEST_F(LocalInfoFiles, MissingCachedModuleReloadsTheListOnce) {
    ASSERT_TRUE(a_->put("a.info.gz", info_gz(module("MA", file("a.dll"), "1.0.0.1"))));
    ASSERT_TRUE(a_->put("b.info.gz", info_gz(module("MB", file("b.dll"), "2.0.0.0") +
                                             module("MC", file("c.dll")))));
    list("a.info.gz b.info.gz");
    create();
    // Force starts off, so the first pass relies on the empty cache.
    ASSERT_EQ(session_->config->force_update, 0);
    ASSERT_EQ(load(), 0) << ::testing::PrintToString(ids());
    // Modules with versions are not found in the empty cache, so the list is loaded once more with
    // force on, reporting a restart.
    EXPECT_EQ(ids(), std::vector<int32_t>{MSG_CACHE_RESTART.id});
    EXPECT_EQ(session_->config->force_update, 1);
    // One download per file: the reload took the files from their slots.
    EXPECT_EQ(g_host.count('b'), 2u);
    EXPECT_EQ(child_names(session_->info_tree->root),
              (std::vector<std::string>{"UPDATE", "UPDATE"}));
    for (const char *name : {"MA", "MB"}) {
        Str n(name);
        int32_t state = -1;
        EXPECT_EQ(session_state_get_int(session_->module_states, n.s, &state), 0) << name;
        // Modules with a version are set to be checked; MC, without one, stays without a version.
        EXPECT_EQ(state, MODULE_STATE_CHECK) << name;
    }
    Str mc("MC");
    int32_t state = -1;
    EXPECT_EQ(session_state_get_int(session_->module_states, mc.s, &state), 0);
    EXPECT_EQ(state, MODULE_STATE_NO_VERSION);
    // The cache was set up again from the configuration.
    DynString target = infocache_target_dir(session_->info_cache);
    EXPECT_EQ(text(target), work_.file("cache"));
    dstr_release(&target);
}

TEST_F(LocalInfoFiles, DetachedSignatureSwitchWithoutKeyServiceLoadsNothing) {
    ASSERT_TRUE(a_->put("a.info.gz", info_gz(module("MA", file("a.dll")))));
    ASSERT_TRUE(a_->put("a.info.sig", "c2ln"));
    list("a.info.gz");
    settings_.s.sig_file_check = 1;
    create();
    // No key service is configured: no key, so no file can be verified.
    EXPECT_EQ(load(), UPD_ERR_READ);
    EXPECT_FALSE(g_host.with_id(MSG_READ_FAILED.id).empty());
    EXPECT_EQ(session_->info_tree, nullptr);
}

TEST_F(LocalInfoFiles, UnsignedFileFailsTheEmbeddedSignatureCheck) {
    ASSERT_TRUE(a_->put("a.info.gz", info_gz(module("MA", file("a.dll")))));
    list("a.info.gz");
    settings_.s.signature_info_check = 1;
    create();
    // Each server's copy fails the embedded check, so the load runs out of servers.
    EXPECT_EQ(load(), UPD_ERR_NO_SERVER);
    std::vector<Message> rejected = g_host.with_id(MSG_SIGNATURE_INVALID.id);
    ASSERT_FALSE(rejected.empty());
    EXPECT_EQ(rejected[0].code, UPD_ERR_SIGNATURE);
}

TEST_F(LocalInfoFiles, CancelledDownloadStopsAtOnce) {
    ASSERT_TRUE(a_->put("a.info.gz", info_gz(module("MA", file("a.dll")))));
    list("a.info.gz");
    create();
    // The cancel is set on the first 'b' event, during the first download.
    g_host.cancel_in = 'b';
    g_host.cancel_at = 1;
    EXPECT_EQ(load(), UPD_ERR_CANCELLED);
    // A cancel stops the load without moving to the next server.
    EXPECT_EQ(selected(), a_->base());
    EXPECT_TRUE(g_host.servers.empty());
}

}  // namespace
