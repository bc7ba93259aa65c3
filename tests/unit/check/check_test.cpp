// The check against installations made at run time: checksum and version
// rules, OS lists against the running Windows, module conditions, COPYONCE,
// the update-modules list, DEPEND marks, self-update, module states from the
// cache, mirror mode and the check's own failures.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/check/check_support.h"

namespace {

using namespace check_test;

// Four APP files cover the checksum outcomes: bytes equal to the index, bytes that differ, a file
// absent on disk, and a FILE with no checksum record at all. DOCS holds only a matching file, so
// its module mark stays "false", while APP turns "true" because at least one of its files is
// dirty.
TEST_F(CheckTest, ChecksumsMarkFilesAndModules) {
    install("same.txt", "one");
    install("changed.txt", "old");
    install("clean.txt", "c");
    publish(mod("APP", fil("same.txt", "one") + fil("changed.txt", "new") +
                           fil("missing.txt", "m") + fil("norecord.txt", std::nullopt)) +
            mod("DOCS", fil("clean.txt", "c")));
    // Written after publish, which only touches the server copy: the file exists, so its mark can
    // come only from the missing record and not from a missing file.
    install("norecord.txt", "x");
    ASSERT_EQ(check(), 0) << trace();
    ASSERT_NE(tree_, nullptr);
    // The tree handed back is the session's own info_tree, not a separate copy.
    EXPECT_EQ(tree_, session_->info_tree);
    // check() presets the flag to 7, so 0 proves upd_check wrote it and found work to do.
    EXPECT_EQ(up_to_date_, 0);
    EXPECT_EQ(dirty("same.txt"), "false");
    EXPECT_EQ(dirty("changed.txt"), "true");
    EXPECT_EQ(dirty("missing.txt"), "true");
    EXPECT_EQ(dirty("norecord.txt"), "true");
    EXPECT_EQ(dirty("clean.txt"), "false");
    EXPECT_EQ(module_dirty("APP"), "true");
    EXPECT_EQ(module_dirty("DOCS"), "false");
    // The list keeps the index order of the FILE elements and holds only the three dirty names.
    EXPECT_EQ(to_update(),
              (std::vector<std::string>{"changed.txt", "missing.txt", "norecord.txt"}));
    // Only changed.txt has a record that disagrees; args[1] carries the digest of the installed
    // bytes and args[2] the digest from the index.
    std::vector<Message> differs = g_host.with_id(MSG_CHECKSUM_DIFFERS.id);
    ASSERT_EQ(differs.size(), 1u);
    EXPECT_EQ(differs[0].level, REPORT_INFO);
    EXPECT_EQ(differs[0].args[1], sha256("old"));
    EXPECT_EQ(differs[0].args[2], sha256("new"));
    // The record-less file is reported with UPD_ERR_CHECKSUM as its code, yet the check as a whole
    // still returns 0.
    std::vector<Message> no_record = g_host.with_id(MSG_NO_CHECKSUM_RECORD.id);
    ASSERT_EQ(no_record.size(), 1u);
    EXPECT_EQ(no_record[0].code, UPD_ERR_CHECKSUM);
}

// With nothing dirty the flag becomes 1 and the module's cache file, named after the lower-cased
// module name, records the index VERSION 2.0.0.0.
TEST_F(CheckTest, UpToDateCheckCommitsTheCache) {
    install("a.txt", "a");
    // A capital digest names the same file.
    std::string upper = sha256("a");
    // Upper-casing the hex digest checks that digests are compared without regard to letter case.
    for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    publish(mod("APP",
                "<FILE>" + child("NAME", "a.txt") + child("OS", "ALL") +
                    "<CHECKSUM type=\"FILE\" algorithm=\"SHA256\" value=\"" + upper + "\"/></FILE>",
                "2.0.0.0"));
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(up_to_date_, 1);
    ASSERT_NE(tree_, nullptr);
    EXPECT_EQ(dirty("a.txt"), "false");
    EXPECT_TRUE(to_update().empty());
    std::string cached;
    // The same file name the cache() helper writes, so later tests can plant it by hand.
    EXPECT_TRUE(dvx_test::read_file(work_.file("cache/module-app.info"), &cached));
    EXPECT_NE(cached.find("2.0.0.0"), std::string::npos);
}

// Unset variables leave the default running system: per the table it matches WIN1064, WINNTFAM and
// ALL but not WINXP,WIN7. With version 6.1.7601 the product text chooses the list: workstation
// matches WIN764 and not WIN1064, server matches WIN2K8R264 and not WIN764.
TEST_F(CheckTest, OsListsFollowTheRunningWindows) {
    struct Case {
        const char *version;
        const char *product;
        const char *os;
        const char *dirty;
    } cases[] = {
        {nullptr, nullptr, "WIN1064", "true"},
        {nullptr, nullptr, "WINXP,WIN7", "false"},
        {nullptr, nullptr, "WINNTFAM", "true"},
        {nullptr, nullptr, "ALL", "true"},
        {"6.1.7601", "workstation", "WIN764", "true"},
        {"6.1.7601", "workstation", "WIN1064", "false"},
        {"6.1.7601", "server", "WIN2K8R264", "true"},
        {"6.1.7601", "server", "WIN764", "false"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.version ? c.version : "default") + " " + c.os);
        // Each EnvScope restores its variable when the iteration ends, so no case leaks into the
        // next; a null value unsets the variable for that case.
        EnvScope version("DORVINAX_WINDOWS_VERSION", c.version);
        EnvScope product("DORVINAX_WINDOWS_PRODUCT", c.product);
        // The file is missing: only the OS list keeps it from the update.
        publish(mod("APP", fil("gone.txt", "g", c.os)));
        ASSERT_EQ(check(), 0) << trace();
        EXPECT_EQ(dirty("gone.txt"), c.dirty);
        // A skipped file yields exactly one MSG_OS_SKIPPED, and as it is the only file the check
        // then reports the installation up to date.
        bool skipped = std::string(c.dirty) == "false";
        EXPECT_EQ(g_host.with_id(MSG_OS_SKIPPED.id).size(), skipped ? 1u : 0u);
        EXPECT_EQ(up_to_date_, skipped ? 1 : 0);
    }
}

// The text after ";" in a module DESTINATION is its condition, with or without "os=". No
// condition, an unknown system, a list item with a leading blank, or a path with an undefined
// variable each keep the module from being compared, so the absent file stays "false".
TEST_F(CheckTest, ModuleConditionMustNameKnownSystems) {
    struct Case {
        const char *dest;
        const char *dirty;
    } cases[] = {
        {"%INSTALL_DIR%;os=WINNTFAM", "true"},
        {"%INSTALL_DIR%;WIN1064,WINXP", "true"},
        {"%INSTALL_DIR%", "false"},
        {"%INSTALL_DIR%;os=WIN99", "false"},
        {"%INSTALL_DIR%;os=WINXP, WIN7", "false"},  // the blank belongs to the item
        {"%INSTALL_DIR%/%NO_SUCH_VAR%;os=ALL", "false"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dest);
        publish(mod("APP", fil("gone.txt", "g"), "", c.dest));
        ASSERT_EQ(check(), 0) << trace();
        EXPECT_EQ(dirty("gone.txt"), c.dirty);
    }
    // check() resets g_host each time, so these are the messages of the last case only: the
    // undefined variable in a module path gives one warning, not an error.
    ASSERT_EQ(g_host.with_id(MSG_PATH_PROBLEM.id).size(), 1u);
    EXPECT_EQ(g_host.with_id(MSG_PATH_PROBLEM.id)[0].level, REPORT_WARNING);
}

// A FILE DESTINATION ending in a slash is a directory that receives only the last part of NAME:
// "dir/a.txt" is looked for at install/sub/a.txt, where it matches, instead of
// install/sub/dir/a.txt, which is absent.
TEST_F(CheckTest, FileDestinationsAndTargets) {
    ASSERT_TRUE(dvx_test::make_dirs(work_.file("install/sub")));
    install("sub/a.txt", "a");
    install("b.txt", "b");
    publish(mod("APP",
                fil("dir/a.txt", "a", "ALL", child("DESTINATION", "%INSTALL_DIR%/sub/")) +
                    fil("b.txt", "b", "ALL", child("DESTINATION", "%INSTALL_DIR%\\b.txt;os=ALL"))));
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(dirty("dir/a.txt"), "false");
    EXPECT_EQ(dirty("b.txt"), "false");

    // A file-path target must name the same file.
    publish(mod("APP", fil("b.txt", "b", "ALL", child("DESTINATION", "%INSTALL_DIR%/c.txt"))));
    // A file-path target naming another file ends the check with UPD_ERR_FILE_DATA; a failed check
    // leaves both tree pointers null and does not write the up-to-date flag, which keeps its
    // preset 7.
    EXPECT_EQ(check(), UPD_ERR_FILE_DATA);
    EXPECT_EQ(tree_, nullptr);
    EXPECT_EQ(session_->info_tree, nullptr);
    EXPECT_EQ(up_to_date_, 7);
    EXPECT_EQ(ids().back(), MSG_PATH_PROBLEM.id);

    // An undefined variable in a FILE destination ends the check, and its path problem is
    // error-level, unlike the module case above.
    publish(mod("APP", fil("b.txt", "b", "ALL", child("DESTINATION", "%INSTALL_DIR%/%NOPE%/"))));
    EXPECT_EQ(check(), UPD_ERR_VARIABLE);
    EXPECT_EQ(g_host.with_id(MSG_PATH_PROBLEM.id).at(0).level, REPORT_ERROR);
}

// Each refused text is tried both as the module destination and as a FILE's own: absolute paths, a
// drive path, relative paths, paths that climb out with "..", and a placeholder that is not a
// whole path component.
TEST_F(CheckTest, DestinationsOutsideTheirDirectoryEndTheCheck) {
    install("a.txt", "a");
    const char *refused[] = {
        "/opt/x",
        "C:\\Windows",
        ".",
        "",
        "sub/dir",
        "%INSTALL_DIR%/..",
        "%INSTALL_DIR%\\..\\x",
        "%INSTALL_DIR%/a/../../x",
        "%INSTALL_DIR%x",
        "x%INSTALL_DIR%",
    };
    for (const char *dest : refused) {
        for (bool on_file : {false, true}) {
            SCOPED_TRACE(std::string(dest) + (on_file ? " (FILE)" : " (MODULE)"));
            g_host.messages.clear();
            if (on_file) {
                publish(mod("APP", fil("a.txt", "new", "ALL", child("DESTINATION", dest))));
            } else {
                publish(mod("APP", fil("a.txt", "new"), "", std::string(dest) + ";os=WINNTFAM"));
            }
            // In the module form an empty text yields DESTINATION ";os=WINNTFAM", a condition with
            // no path, unlike a MODULE with no DESTINATION element at all.
            if (!on_file && *dest == '\0') {
                // A module without a destination has no condition either:
                // it is skipped, and nothing of it is compared or installed.
                EXPECT_EQ(check(), 0) << trace();
                EXPECT_EQ(dirty("a.txt"), "false");
                continue;
            }
            // A refused path ends the check with no tree, and the single message quotes the
            // destination text exactly as the index wrote it.
            EXPECT_EQ(check(), UPD_ERR_UNSAFE_PATH) << trace();
            EXPECT_EQ(tree_, nullptr);
            ASSERT_EQ(g_host.with_id(MSG_UNSAFE_PATH.id).size(), 1u);
            EXPECT_EQ(g_host.with_id(MSG_UNSAFE_PATH.id)[0].args.at(0), dest);
        }
    }
    // A variable nobody defined: the module is skipped with a warning; a
    // FILE naming one ends the check.
    for (const char *dest : {"%INSTALL_DIRECTORY%", "%NOPE%/x"}) {
        for (bool on_file : {false, true}) {
            SCOPED_TRACE(std::string(dest) + (on_file ? " (FILE)" : " (MODULE)"));
            g_host.messages.clear();
            if (on_file) {
                publish(mod("APP", fil("a.txt", "new", "ALL", child("DESTINATION", dest))));
                EXPECT_EQ(check(), UPD_ERR_VARIABLE) << trace();
            } else {
                publish(mod("APP", fil("a.txt", "new"), "", std::string(dest) + ";os=WINNTFAM"));
                EXPECT_EQ(check(), 0) << trace();
                EXPECT_EQ(dirty("a.txt"), "false");
            }
            EXPECT_TRUE(g_host.with_id(MSG_UNSAFE_PATH.id).empty());
            ASSERT_EQ(g_host.with_id(MSG_PATH_PROBLEM.id).size(), 1u);
            // rfind(dest, 0) == 0 tests that the message's first argument begins with the
            // destination text.
            EXPECT_EQ(g_host.with_id(MSG_PATH_PROBLEM.id)[0].args.at(0).rfind(dest, 0), 0u);
        }
    }
    // In the download directory only the run's own files and the
    // directories its downloads go to are refused; the rest is a
    // destination like any other.
    const struct {
        std::string module_dest, file_dest;
        bool refused;
    } temp_cases[] = {
        {"%TEMP_DIR%;os=WINNTFAM", "", false},
        {"%TEMP_DIR%/x;os=WINNTFAM", "", false},
        {"%INSTALL_DIR%;os=WINNTFAM", "%TEMP_DIR%/", false},
        {"%INSTALL_DIR%;os=WINNTFAM", "%TEMP_DIR%/b.txt", false},
        {"%TEMP_DIR%/APP;os=WINNTFAM", "", true},
        {"%TEMP_DIR%/x/../APP/sub;os=WINNTFAM", "", true},
        {"%INSTALL_DIR%;os=WINNTFAM", "%TEMP_DIR%/LIB/", true},
        {"%INSTALL_DIR%;os=WINNTFAM", "%TEMP_DIR%/p.info.gz", true},
        {"%INSTALL_DIR%;os=WINNTFAM", "%TEMP_DIR%/p.info", true},
    };
    // Each case publishes APP and LIB, both with SOURCE elements, so their download directories
    // are TEMP_DIR/APP and TEMP_DIR/LIB. Paths reaching those after ".." is resolved, or naming
    // the product file p.info.gz or p.info, are refused; other places in TEMP_DIR pass.
    for (const auto &c : temp_cases) {
        SCOPED_TRACE(c.module_dest + " " + c.file_dest);
        g_host.messages.clear();
        std::string own = c.file_dest.empty() ? "" : child("DESTINATION", c.file_dest);
        // The FILE NAME must agree with a file-path target, so it is taken from the target's last
        // part: "%TEMP_DIR%/b.txt" gives "b.txt", while an empty or slash-ending target uses
        // "a.txt".
        std::string name = c.file_dest.empty() || c.file_dest.back() == '/'
                               ? "a.txt"
                               : c.file_dest.substr(c.file_dest.rfind('/') + 1);
        publish(
            mod("APP", child("SOURCE", "APP") + fil(name, "new", "ALL", own), "", c.module_dest) +
            mod("LIB", child("SOURCE", "LIB") + fil("l.txt", "lib")));
        if (c.refused) {
            EXPECT_EQ(check(), UPD_ERR_UNSAFE_PATH) << trace();
            EXPECT_EQ(g_host.with_id(MSG_UNSAFE_PATH.id).size(), 1u);
        } else {
            EXPECT_EQ(check(), 0) << trace();
            EXPECT_TRUE(g_host.with_id(MSG_UNSAFE_PATH.id).empty()) << trace();
            // Nothing lies at an accepted destination, so the file is marked dirty, which also
            // shows it was compared.
            EXPECT_EQ(dirty(name), "true");
        }
    }
    // What stays below the directory its placeholder names passes.
    const std::string accepted[] = {
        "%INSTALL_DIR%",       "%INSTALL_DIR%/",          "%INSTALL_DIR%\\sub\\",
        "%INSTALL_DIR%/./sub", "%PRETEST_INSTALL_DIR%/x",
    };
    // Each accepted text ends the check with 0; "." components and either slash kind stay below
    // the directory.
    for (const std::string &dest : accepted) {
        SCOPED_TRACE(dest);
        publish(mod("APP", fil("a.txt", "new"), "", dest + ";os=WINNTFAM"));
        EXPECT_EQ(check(), 0) << trace();
    }
}

// Each bad element ends the check with no tree and an untouched flag, the last message naming the
// fault. A FILE without OS reports the same message as one without NAME; passing "" as dest to
// mod() leaves out the DESTINATION element entirely.
TEST_F(CheckTest, BadElementsEndTheCheck) {
    struct Case {
        const char *what;
        std::string body;
        int result;
        int32_t message;
    } cases[] = {
        {"FILE without OS", mod("APP", fil("a.txt", "a", "")), UPD_ERR_FILE_DATA,
         MSG_FILE_NO_NAME.id},
        {"FILE without NAME", mod("APP", "<FILE>" + child("OS", "ALL") + "</FILE>"),
         UPD_ERR_FILE_DATA, MSG_FILE_NO_NAME.id},
        {"NAME naming a directory", mod("APP", fil("sub/..", "a", "ALL")), UPD_ERR_FILE_DATA,
         MSG_FILE_NO_NAME.id},
        {"MODULE without DESTINATION", mod("APP", fil("a.txt", "a"), "", ""),
         UPD_ERR_NO_DESTINATION, MSG_NO_DESTINATION.id},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        publish(c.body);
        EXPECT_EQ(check(), c.result) << trace();
        EXPECT_EQ(tree_, nullptr);
        EXPECT_EQ(up_to_date_, 7);
        ASSERT_FALSE(ids().empty());
        EXPECT_EQ(ids().back(), c.message);
    }
}

// With COPYONCE the differing local bytes leave the file clean and the installation up to date;
// only after the file is deleted does it become dirty and listed.
TEST_F(CheckTest, CopyOnceOnlyAsksWhetherTheFileExists) {
    install("once.txt", "local edits");
    publish(mod("APP", fil("once.txt", "shipped", "ALL", child("COPYONCE", "true"))));
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(dirty("once.txt"), "false");
    EXPECT_EQ(up_to_date_, 1);
    ASSERT_EQ(remove(work_.file("install/once.txt").c_str()), 0);
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(dirty("once.txt"), "true");
    EXPECT_EQ(to_update(), std::vector<std::string>{"once.txt"});
}

// Version rules of a module without VERSION (state 0).
TEST_F(CheckTest, ModuleWithoutVersionTakesOnlyHigherVersions) {
    struct Case {
        const char *on_disk;
        const char *in_index;
        bool same_bytes;
        const char *dirty;
        int32_t message;
        const char *entry;
    } cases[] = {
        {"1.0.0.0", "1.2.0.0", false, "true", MSG_VERSION_NEWER.id,
         "build_a.dat 1.0.0.0 -> 1.2.0.0"},
        {"2.0.0.0", "1.2.0.0", false, "false", MSG_INDEX_OLDER.id, nullptr},
        {"1.2.0.0", "1.2", true, "false", -1, nullptr},
        {"1.2.0.0", "1.2", false, "true", MSG_CHECKSUM_DIFFERS.id, "build_a.dat"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.on_disk) + " vs " + c.in_index);
        std::string disk = versioned(c.on_disk);
        install("build_a.dat", disk);
        // The extra "new" makes the shipped bytes differ even where the version text is the same.
        std::string shipped = c.same_bytes ? disk : versioned(c.in_index, "new");
        publish(mod("APP", fil("build_a.dat", shipped, "ALL", child("VERSION", c.in_index))));
        ASSERT_EQ(check(), 0) << trace();
        EXPECT_EQ(dirty("build_a.dat"), c.dirty);
        if (c.message >= 0) {
            ASSERT_EQ(g_host.with_id(c.message).size(), 1u) << trace();
        }
        if (c.message == MSG_INDEX_OLDER.id) {
            EXPECT_EQ(g_host.with_id(c.message)[0].level, REPORT_WARNING);
        }
        if (c.message == MSG_VERSION_NEWER.id) {
            // The arguments are the full installed path, the version found on disk and the index
            // VERSION.
            EXPECT_EQ(g_host.with_id(c.message)[0].args,
                      (std::vector<std::string>{work_.file("install/build_a.dat"), c.on_disk,
                                                c.in_index}));
        }
        EXPECT_EQ(to_update(),
                  c.entry ? std::vector<std::string>{c.entry} : std::vector<std::string>{});
    }
}

// Version rules of a module whose VERSION moved on (state 1).
TEST_F(CheckTest, ModuleThatMovedOnReplacesAnyOtherVersion) {
    struct Case {
        const char *on_disk;
        const char *in_index;
        uint8_t skip_file_hash;
        uint8_t force;
        const char *dirty;
        int32_t message;
    } cases[] = {
        {"3.0.0.0", "2.0.0.0", 0, 0, "true", MSG_VERSION_OLDER_EQ.id},
        {"3.0.0.0", "2.0.0.0", 0, 1, "true", MSG_VERSION_CHANGED.id},
        {"1.0.0.0", "2.0.0.0", 0, 0, "true", MSG_VERSION_CHANGED.id},
        // Equal versions: the checksum (which differs here) decides...
        {"2.0.0.0", "2.0.0.0", 0, 0, "true", MSG_CHECKSUM_DIFFERS.id},
        // ... unless skip_file_hash spares it, which forcing overrides.
        {"2.0.0.0", "2.0.0.0", 1, 0, "false", -1},
        {"2.0.0.0", "2.0.0.0", 1, 1, "true", MSG_CHECKSUM_DIFFERS.id},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.on_disk) + " vs " + c.in_index + " skip " +
                     std::to_string(c.skip_file_hash) + " force " + std::to_string(c.force));
        cache("APP", "1.0.0.0");
        settings_.s.skip_file_hash = c.skip_file_hash;
        settings_.s.force_update = c.force;
        install("tb_e.dat", versioned(c.on_disk));
        publish(mod("APP",
                    fil("tb_e.dat", versioned(c.in_index, "other bytes"), "ALL",
                        child("VERSION", c.in_index)),
                    "5.0.0.0"));
        ASSERT_EQ(check(), 0) << trace();
        EXPECT_EQ(dirty("tb_e.dat"), c.dirty);
        // The checksum message appears only in the cases that expect it, so the version cases
        // decide without comparing bytes.
        EXPECT_EQ(g_host.with_id(MSG_CHECKSUM_DIFFERS.id).size(),
                  c.message == MSG_CHECKSUM_DIFFERS.id ? 1u : 0u);
        if (c.message >= 0) {
            EXPECT_EQ(g_host.with_id(c.message).size(), 1u) << trace();
        }
    }
}

TEST_F(CheckTest, ModuleUpdateModeDecidesWhetherAnEqualModuleIsCompared) {
    // The cached version equals the index VERSION; only the mode decides whether the module's
    // files are compared.
    for (int32_t mode : {INFOCACHE_MODE_HIGHER, INFOCACHE_MODE_EQUAL_OR_HIGHER}) {
        SCOPED_TRACE(mode);
        // Rewritten each pass so the first pass's result cannot change what the second one reads.
        cache("APP", "4.0.0.0");
        settings_.s.module_update_mode = mode;
        publish(mod("APP", fil("gone.txt", "g"), "4.0.0.0"));
        ASSERT_EQ(check(), 0) << trace();
        if (mode == INFOCACHE_MODE_HIGHER) {
            // Unchanged since the cached copy: the files are not looked at.
            EXPECT_EQ(dirty("gone.txt"), "<none>");
            EXPECT_EQ(module_dirty("APP"), "false");
            EXPECT_EQ(up_to_date_, 1);
        } else {
            EXPECT_EQ(dirty("gone.txt"), "true");
            EXPECT_EQ(module_dirty("APP"), "true");
            EXPECT_EQ(up_to_date_, 0);
        }
    }
}

// Files start dirty without being compared, so the module gets no isDirtyModule attribute at all.
TEST_F(CheckTest, AllDirtyInitiallyGivesTheStartingMark) {
    settings_.s.all_dirty_initially = 1;
    settings_.s.compare_installed = 0;
    publish(mod("APP", fil("a.txt", "a")));
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(dirty("a.txt"), "true");
    EXPECT_EQ(module_dirty("APP"), "<none>");
}

// "app" selects APP regardless of case; " nosuch" is reported trimmed and upper-cased as "NOSUCH"
// at warning level; the unlisted OTHER is not compared and its absent file stays clean.
TEST_F(CheckTest, UpdateModulesListRestrictsTheComparison) {
    settings_.set(&UpdateSettings::update_modules, "app, nosuch");
    publish(mod("APP", fil("a.txt", "a")) + mod("OTHER", fil("o.txt", "o")));
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(dirty("a.txt"), "true");
    EXPECT_EQ(dirty("o.txt"), "false");
    EXPECT_EQ(to_update(), std::vector<std::string>{"a.txt"});
    std::vector<Message> unknown = g_host.with_id(MSG_UNKNOWN_MODULE.id);
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].args, std::vector<std::string>{"NOSUCH"});
    EXPECT_EQ(unknown[0].level, REPORT_WARNING);

    // The tab splits the text into two unknown names; with none known the check fails, reports
    // MSG_NO_KNOWN_MODULE last and hands back no tree.
    settings_.set(&UpdateSettings::update_modules, "x\ty");
    ASSERT_EQ(check(), UPD_ERR_UNKNOWN_MODULES);
    EXPECT_EQ(g_host.with_id(MSG_UNKNOWN_MODULE.id).size(), 2u);
    EXPECT_EQ(ids().back(), MSG_NO_KNOWN_MODULE.id);
    EXPECT_EQ(tree_, nullptr);
}

// A has a missing file; B names it in lower case and gets the module mark though its own file
// matches. C depends on B but stays clean: only marks from a module's own files pass along, one
// level.
TEST_F(CheckTest, DependMarksOneLevelWithinTheFile) {
    install("b.txt", "b");
    install("c.txt", "c");
    publish(mod("A", fil("a.txt", "a")) +
            mod("B", fil("b.txt", "b"), "", "%INSTALL_DIR%;os=ALL", child("DEPEND", "a")) +
            mod("C", fil("c.txt", "c"), "", "%INSTALL_DIR%;os=ALL", child("DEPEND", "B")));
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(module_dirty("A"), "true");
    EXPECT_EQ(module_dirty("B"), "true");
    EXPECT_EQ(dirty("b.txt"), "false");
    EXPECT_EQ(module_dirty("C"), "false");
}

// Listing only B still compares A's files because B depends on A.
TEST_F(CheckTest, ListedModuleBringsWhatItDependsOn) {
    settings_.set(&UpdateSettings::update_modules, "B");
    publish(mod("A", fil("a.txt", "a")) +
            mod("B", fil("b.txt", "b"), "", "%INSTALL_DIR%;os=ALL", child("DEPEND", "A")));
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(dirty("a.txt"), "true");
    EXPECT_EQ(dirty("b.txt"), "true");

    // With the depend setting at 1 the listed module no longer brings A in.
    settings_.s.depend = 1;
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(dirty("a.txt"), "false");
    // A is dirty for nobody now, so only B's own file marks it.
    EXPECT_EQ(module_dirty("A"), "false");
    EXPECT_EQ(module_dirty("B"), "true");
}

// A dirty SELFUPDATE module sets selfupdate_pending; LATER's file is still marked dirty in the
// tree, but only files up to the updater's are listed.
TEST_F(CheckTest, DirtySelfUpdateLeavesLaterFilesToTheNewUpdater) {
    publish(mod("APP", fil("first.txt", "1")) + mod("SELFUPDATE", fil("upd.txt", "u")) +
            mod("LATER", fil("later.txt", "l")));
    settings_.s.no_selfupdate = 0;
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(session_->selfupdate_pending, 1);
    EXPECT_EQ(dirty("later.txt"), "true");
    EXPECT_EQ(to_update(), (std::vector<std::string>{"first.txt", "upd.txt"}));

    // In check-only mode nothing is left for a new updater: no pending flag, all three files
    // listed.
    settings_.s.check_only = 1;
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(session_->selfupdate_pending, 0);
    EXPECT_EQ(to_update().size(), 3u);

    settings_.s.check_only = 0;
    // With self-update off the SELFUPDATE module is not compared, and the files on both sides of
    // it are listed.
    settings_.s.no_selfupdate = 1;
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(dirty("upd.txt"), "false");
    EXPECT_EQ(to_update(), (std::vector<std::string>{"first.txt", "later.txt"}));
}

// A module named in mixed case finds its cached copy under the lower-cased
// file name: unchanged, its files are not compared (a missing cached copy
// would force a comparison, which marks the absent file); moved on, they are.
TEST_F(CheckTest, ModuleNamesInAnyCaseAreChecked) {
    settings_.s.module_update_mode = INFOCACHE_MODE_HIGHER;
    publish(mod("App", fil("a.txt", "a"), "1.0.0.0"));
    cache("App", "1.0.0.0");
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(dirty("a.txt"), "<none>");
    EXPECT_EQ(module_dirty("App"), "false");
    EXPECT_EQ(up_to_date_, 1);
    // No MSG_CACHE_RESTART shows the cached copy of "App" was found under module-app.info.
    EXPECT_TRUE(g_host.with_id(MSG_CACHE_RESTART.id).empty()) << trace();

    // An older cached version makes the module moved on, so its absent file is compared and
    // marked.
    cache("App", "0.5.0.0");
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(dirty("a.txt"), "true");
    EXPECT_EQ(module_dirty("App"), "true");
    EXPECT_EQ(up_to_date_, 0);
}

// install_mode 0 puts the check in mirror mode; files of SOURCE "src" live below install/src,
// which SetUp creates together with its subdirectory d.
class MirrorCheck : public CheckTest {
   protected:
    void SetUp() override {
        CheckTest::SetUp();
        settings_.s.install_mode = 0;
        settings_.s.direct_file_names = 1;
        // A product file that is the list itself makes "/" the product root.
        ASSERT_TRUE(dvx_test::make_dirs(work_.file("install/src/d")));
    }
    // A FILE with the ZIP checksum of the packed content as the mirror keeps it.
    static std::string zfile(const std::string &name, const std::string &packed,
                             const std::string &extra = "") {
        // WINXP does not match the default running system (see the OS list test), so these files
        // are compared only because mirror mode ignores OS lists.
        return "<FILE>" + child("NAME", name) + child("OS", "WINXP") + extra +
               "<CHECKSUM type=\"ZIP\" algorithm=\"SHA256\" value=\"" + sha256(packed) +
               "\"/></FILE>";
    }
    static std::string mmod(const std::string &files, const std::string &source = "src") {
        // The destination has no condition, which in install mode keeps a module from being
        // compared; in mirror mode its files are still checked.
        return mod("APP", child("SOURCE", source) + files, "", "%INSTALL_DIR%");
    }
};

// Mirrored files are found packed under NAME plus ".gz" unless EXT replaces the suffix: "c" with
// EXT ".bin" is found as c.bin. The update list holds the last path part with the suffix, as
// "b.dll.gz".
TEST_F(MirrorCheck, ZipChecksumsOfMirroredFiles) {
    ASSERT_TRUE(dvx_test::write_file(work_.file("install/src/a.dll.gz"), "A"));
    ASSERT_TRUE(dvx_test::write_file(work_.file("install/src/d/b.dll.gz"), "old"));
    ASSERT_TRUE(dvx_test::write_file(work_.file("install/src/c.bin"), "C"));
    publish(mmod(zfile("a.dll", "A") + zfile("d/b.dll", "new") +
                 zfile("c", "C", child("EXT", ".bin")) + zfile("gone.dll", "G")));
    // With the version check off the ZIP digest of the stored bytes alone decides.
    settings_.s.version_check = 0;
    ASSERT_EQ(check(), 0) << trace();
    // Mirror mode ignores the OS lists.
    EXPECT_EQ(dirty("a.dll"), "false");
    EXPECT_EQ(dirty("d/b.dll"), "true");
    EXPECT_EQ(dirty("c"), "false");
    EXPECT_EQ(dirty("gone.dll"), "true");
    EXPECT_EQ(to_update(), (std::vector<std::string>{"b.dll.gz", "gone.dll.gz"}));
}

TEST_F(MirrorCheck, VersionCheckOfMirroredFiles) {
    // An empty EXT keeps the name as it is, so the version reader finds it.
    std::string bare = child("EXT", "");
    ASSERT_TRUE(dvx_test::write_file(work_.file("install/src/build_m.dat"), versioned("3.0.0.0")));
    publish(mmod(zfile("build_m.dat", "whatever", bare + child("VERSION", "4.0.0.0"))));
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(dirty("build_m.dat"), "true");
    EXPECT_EQ(g_host.with_id(MSG_VERSION_NEWER.id).size(), 1u);

    // An index VERSION older than the mirrored file is an error here, not a warning, and ends the
    // check with UPD_ERR_MIRROR_NEWER and no tree.
    publish(mmod(zfile("build_m.dat", "whatever", bare + child("VERSION", "2.0.0.0"))));
    EXPECT_EQ(check(), UPD_ERR_MIRROR_NEWER);
    std::vector<Message> older = g_host.with_id(MSG_INDEX_OLDER.id);
    ASSERT_EQ(older.size(), 1u);
    EXPECT_EQ(older[0].level, REPORT_ERROR);
    EXPECT_EQ(ids().back(), MSG_MIRROR_NEWER.id);
    EXPECT_EQ(tree_, nullptr);

    // Without the version check only the ZIP checksum counts.
    settings_.s.version_check = 0;
    ASSERT_EQ(check(), 0) << trace();
    // The stored bytes differ from "whatever", so the ZIP checksum marks the file.
    EXPECT_EQ(dirty("build_m.dat"), "true");
    EXPECT_EQ(g_host.with_id(MSG_CHECKSUM_DIFFERS.id).size(), 1u);
}

// Climbing NAME or EXT gives UPD_ERR_FILE_DATA; a climbing or missing SOURCE gives
// UPD_ERR_NO_DESTINATION.
TEST_F(MirrorCheck, ServerNamesStayInsideTheMirror) {
    struct Case {
        const char *what;
        std::string body;
        int result;
    } cases[] = {
        {"climbing NAME", mmod(zfile("../../../x.dll", "x")), UPD_ERR_FILE_DATA},
        {"climbing EXT", mmod(zfile("x", "x", child("EXT", "/../../../y"))), UPD_ERR_FILE_DATA},
        {"climbing SOURCE", mmod(zfile("x.dll", "x"), "../../.."), UPD_ERR_NO_DESTINATION},
        {"no SOURCE", mod("APP", zfile("x.dll", "x"), "", "%INSTALL_DIR%"), UPD_ERR_NO_DESTINATION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        publish(c.body);
        EXPECT_EQ(check(), c.result) << trace();
    }
}

TEST_F(CheckTest, WorkDirectoryFailures) {
    install("plain", "a regular file");
    publish(mod("APP", fil("a.txt", "a")));
    // A work directory below a regular file cannot be made, so the check fails with MSG_DIRECTORY
    // last.
    settings_.set(&UpdateSettings::temp_dir, work_.file("install/plain/tmp"));
    EXPECT_EQ(check(), UPD_ERR_DIRECTORY);
    EXPECT_EQ(ids().back(), MSG_DIRECTORY.id);
    settings_.set(&UpdateSettings::temp_dir, work_.file("tmp"));
    settings_.set(&UpdateSettings::cache_dir, work_.file("install/plain/cache"));
    EXPECT_EQ(check(), UPD_ERR_DIRECTORY);
    // One level is made for the cache, never its parents.
    settings_.set(&UpdateSettings::cache_dir, work_.file("newcache"));
    EXPECT_EQ(check(), 0) << trace();
    // Two missing levels, "no" and "such", make the cache fail where the single missing "newcache"
    // level was made.
    settings_.set(&UpdateSettings::cache_dir, work_.file("no/such/cache"));
    EXPECT_EQ(check(), UPD_ERR_DIRECTORY);
}

TEST_F(CheckTest, ArgumentsOfUpdCheck) {
    publish(mod("APP", fil("a.txt", "a")));
    ASSERT_EQ(upd_session_create(&session_, &kCallbacks, &settings_.s), 0);
    uint8_t byte = 0;
    InfoTree *tree = nullptr;
    // A null session, tree pointer or flag pointer is refused before any work.
    EXPECT_EQ(upd_check(nullptr, &tree, &byte), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_check(session_, nullptr, &byte), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_check(session_, &tree, nullptr), UPD_ERR_ARGUMENT);
    InfoTree other{};
    tree = &other;
    // *tree must be null on entry; pointing it at another tree is refused as well.
    EXPECT_EQ(upd_check(session_, &tree, &byte), UPD_ERR_ARGUMENT);
    tree = nullptr;
    ASSERT_EQ(upd_check(session_, &tree, &byte), 0);
    // a.txt is absent on the first check, so the flag is 0.
    EXPECT_EQ(byte, 0);
    // A second check of the same session starts afresh.
    install("a.txt", "a");
    tree = nullptr;
    // Installing the file flips the result on the same session, and tree is cleared again because
    // a non-null *tree is refused.
    ASSERT_EQ(upd_check(session_, &tree, &byte), 0) << trace();
    EXPECT_EQ(byte, 1);
}

// The directories the downloads go to are those of the tree being checked:
// a later check of the same session, whose tree names other sources (and is
// built in the memory the earlier one left), refuses a destination in its
// own sources' directories and takes one in a source no longer named.
TEST_F(CheckTest, LaterCheckOfTheSessionFindsItsOwnDownloadDirectories) {
    // One session serves all steps, and TearDown destroys it through destroy().
    ASSERT_EQ(upd_session_create(&session_, &kCallbacks, &settings_.s), 0);
    uint8_t byte = 0;
    const struct {
        std::string sources[2];
        std::string dest;
        bool refused;
    } steps[] = {
        {{"APP", "OLD"}, "%TEMP_DIR%/x;os=WINNTFAM", false},
        {{"APP", "NEW"}, "%TEMP_DIR%/NEW;os=WINNTFAM", true},
        {{"APP", "NEW"}, "%TEMP_DIR%/OLD;os=WINNTFAM", false},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.dest);
        g_host.messages.clear();
        publish(mod("APP", child("SOURCE", step.sources[0]) + fil("a.txt", "new"), "", step.dest) +
                mod("LIB", child("SOURCE", step.sources[1]) + fil("l.txt", "lib")));
        // upd_check refuses a non-null *tree, so the pointer from the last step is cleared first.
        tree_ = nullptr;
        if (step.refused) {
            EXPECT_EQ(upd_check(session_, &tree_, &byte), UPD_ERR_UNSAFE_PATH) << trace();
            EXPECT_EQ(g_host.with_id(MSG_UNSAFE_PATH.id).size(), 1u);
        } else {
            EXPECT_EQ(upd_check(session_, &tree_, &byte), 0) << trace();
            EXPECT_TRUE(g_host.with_id(MSG_UNSAFE_PATH.id).empty()) << trace();
        }
    }
}

// Existence is judged by whether the file can be read, so an unreadable file counts as absent.
bool file_exists(const std::string &path) {
    std::string content;
    return dvx_test::read_file(path, &content);
}

// With temp_rename and indirect names, a successful check leaves the downloaded product file under
// its final name and no "tmp_"-prefixed copy.
TEST_F(MirrorCheck, TemporaryNamesAreSettledByTheOutcome) {
    settings_.s.direct_file_names = 0;
    settings_.s.temp_rename = 1;
    std::string bare = child("EXT", "");
    ASSERT_TRUE(dvx_test::write_file(work_.file("install/src/build_m.dat"), versioned("3.0.0.0")));
    publish(mmod(zfile("build_m.dat", "x", bare + child("VERSION", "4.0.0.0"))));
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_TRUE(file_exists(work_.file("tmp/p.info.gz")));
    EXPECT_FALSE(file_exists(work_.file("tmp/tmp_p.info.gz")));

    // A mirrored file newer than the information file: the new download goes.
    settings_.set(&UpdateSettings::temp_dir, work_.file("tmp2"));
    publish(mmod(zfile("build_m.dat", "x", bare + child("VERSION", "2.0.0.0"))));
    EXPECT_EQ(check(), UPD_ERR_MIRROR_NEWER);
    // After UPD_ERR_MIRROR_NEWER neither the final nor the temporary name remains.
    EXPECT_FALSE(file_exists(work_.file("tmp2/p.info.gz")));
    EXPECT_FALSE(file_exists(work_.file("tmp2/tmp_p.info.gz")));
}

TEST_F(CheckTest, SystemDirectoriesMustBeFound) {
    // A system root that is not absolute makes the system directories unfindable.
    EnvScope root("DORVINAX_SYSTEM_ROOT", "not/absolute");
    publish(mod("APP", fil("a.txt", "a")));
    EXPECT_EQ(check(), UPD_ERR_SYSTEM_DIRS);
    EXPECT_EQ(ids().back(), MSG_SYSTEM_DIRS.id);
    // The session itself was created, so session_ is valid here; only its tree is absent.
    EXPECT_EQ(session_->info_tree, nullptr);
}

}  // namespace
