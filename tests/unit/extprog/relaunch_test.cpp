// A relaunched updater that fails: its exit code is kept (255 as -1) and
// the self-update module is restored through the session's seam.
#include <gtest/gtest.h>

#include "foundation/xml.h"
#include "platform/extprog_int.h"
#include "tests/unit/extprog/extprog_fixture.h"

namespace extprog_test {
namespace {

using RelaunchTest = ExtProgTest;

const char kTwoInfoRoots[] =
    "<ROOT>"
    "<PRODUCT><MODULE NAME=\"ENGINE\"/><MODULE NAME=\"AV\"/></PRODUCT>"
    "<PRODUCT><MODULE NAME=\"selfupdate\"/><FILE NAME=\"SELFUPDATE\"/>"
    "<MODULE NAME=\"DXSELFUPDATE\" ID=\"first\"/><MODULE NAME=\"SELFUPDATE\" ID=\"second\"/>"
    "</PRODUCT></ROOT>";

TEST_F(RelaunchTest, SuccessKeepsExitCodeZeroAndRestoresNothing) {
    set_tree(kTwoInfoRoots);
    int32_t code = 12345;
    EXPECT_EQ(run(kChild, "out new-updater", EXTPROG_NO_LIMIT, 0, 0, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(restore_.calls.empty());
    EXPECT_EQ(ids(), std::vector<int32_t>{149});
}

TEST_F(RelaunchTest, FailureRestoresTheFirstSelfUpdateModule) {
    struct Case {
        std::string name;
        std::string tree;  // empty: no tree
        std::string arguments;
        int restore_result;
        int expected;
        int32_t exit_code;
        std::vector<int32_t> ids;
        std::string restored;  // NAME of the module handed to the seam, "" for none
    } cases[] = {
        {"under ROOT", kTwoInfoRoots, "exit 6", 0, 0, 6, {149, 187}, "DXSELFUPDATE"},
        // Up to date is the relaunched updater's success, not a failure.
        {"exit 1 is no failure", kTwoInfoRoots, "exit 1", 0, 0, 1, {149}, ""},
        {"255 is -1", kTwoInfoRoots, "exit 255", 0, 0, -1, {149, 187}, "DXSELFUPDATE"},
        {"restore fails", kTwoInfoRoots, "exit 2", 565, 565, 2, {149, 187}, "DXSELFUPDATE"},
        {"restore impossible", kTwoInfoRoots, "exit 2", 564, 564, 2, {149, 187}, "DXSELFUPDATE"},
        {"single information file",
         "<PRODUCT><MODULE NAME=\"AV\"/><MODULE NAME=\"SELFUPDATE\"/></PRODUCT>",
         "exit 3",
         0,
         0,
         3,
         {149, 187},
         "SELFUPDATE"},
        {"ROOT searches one level down only",
         "<ROOT><MODULE NAME=\"SELFUPDATE\"/><PRODUCT/></ROOT>",
         "exit 3",
         0,
         0,
         3,
         {149, 187},
         ""},
        {"no self-update module",
         "<ROOT><PRODUCT><MODULE NAME=\"AV\"/></PRODUCT></ROOT>",
         "exit 4",
         0,
         0,
         4,
         {149, 187},
         ""},
        {"no tree", "", "exit 5", 0, 0, 5, {149, 127}, ""},
        // Killed before it could say anything: the failure is named here.
        {"killed by a signal",
         kTwoInfoRoots,
         "signal 15",
         0,
         0,
         -1,
         {149, MSG_RELAUNCH_SIGNALLED.id, 187},
         "DXSELFUPDATE"},
        {"exit 137 is no signal", kTwoInfoRoots, "exit 137", 0, 0, 137, {149, 187}, "DXSELFUPDATE"},
    };
    for (const Case &c : cases) {
        messages_.clear();
        restore_.calls.clear();
        restore_.result = c.restore_result;
        session_.info_tree = nullptr;
        if (!c.tree.empty()) set_tree(c.tree);
        int32_t code = 12345;
        EXPECT_EQ(run(kChild, c.arguments, EXTPROG_NO_LIMIT, 0, 0, &code), c.expected) << c.name;
        EXPECT_EQ(code, c.exit_code) << c.name;
        EXPECT_EQ(ids(), c.ids) << c.name;
        if (c.restored.empty()) {
            EXPECT_TRUE(restore_.calls.empty()) << c.name;
        } else {
            ASSERT_EQ(restore_.calls.size(), 1u) << c.name;
            EXPECT_EQ(restore_.calls[0].module_name, c.restored) << c.name;
            EXPECT_EQ(restore_.calls[0].caption, "caption 125") << c.name;
            EXPECT_EQ(restore_.calls[0].mode, EXTPROG_RESTORE_MODE) << c.name;
        }
        if (const Message *m = find(187)) {
            EXPECT_EQ(m->level, REPORT_INFO);
            EXPECT_EQ(m->code, 0);
        }
        if (const Message *m = find(127)) {
            EXPECT_EQ(m->level, REPORT_ERROR);
            EXPECT_EQ(m->code, 564);
        }
    }
}

TEST_F(RelaunchTest, KilledByASignalIsNamed) {
    set_tree(kTwoInfoRoots);
    int32_t signal_seen = 0;
    session_.relaunch_signal = &signal_seen;
    int32_t code = 0;
    EXPECT_EQ(run(kChild, "signal 9", EXTPROG_NO_LIMIT, 0, 0, &code), 0);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(signal_seen, 9);
    const Message *m = find(MSG_RELAUNCH_SIGNALLED.id);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->level, REPORT_ERROR);
    EXPECT_EQ(m->code, 570);
    EXPECT_EQ(m->args, (std::vector<std::string>{"SIGKILL", "9"}));
}

// A relaunched updater killed after it had recorded its end keeps the
// status it recorded; nothing is restored and no failure is reported.
TEST_F(RelaunchTest, KilledAfterItFinishedKeepsItsStatus) {
    struct Case {
        int32_t recorded;
        std::vector<int32_t> ids;
        size_t restores;
    } cases[] = {{0, {149}, 0}, {1, {149}, 0}, {7, {149, 187}, 1}};
    for (const Case &c : cases) {
        messages_.clear();
        restore_.calls.clear();
        set_tree(kTwoInfoRoots);
        static int32_t recorded = 0;
        recorded = c.recorded;
        session_.relaunch_finished = [](void *, int32_t *exit_code) {
            *exit_code = recorded;
            return true;
        };
        int32_t signal_seen = 0;
        session_.relaunch_signal = &signal_seen;
        int32_t code = 12345;
        EXPECT_EQ(run(kChild, "signal 9", EXTPROG_NO_LIMIT, 0, 0, &code), 0);
        EXPECT_EQ(code, c.recorded);
        EXPECT_EQ(signal_seen, 0);
        EXPECT_EQ(ids(), c.ids);
        EXPECT_EQ(restore_.calls.size(), c.restores);
    }
}

TEST_F(RelaunchTest, UnnamedRootCountsAsNoTree) {
    set_tree("<ROOT/>");
    apr_xml_doc *tree = session_.info_tree;
    tree->root->name = "";
    int32_t code = 0;
    EXPECT_EQ(run(kChild, "exit 7", EXTPROG_NO_LIMIT, 0, 0, &code), 0);
    EXPECT_EQ(ids(), (std::vector<int32_t>{149, 127}));
}

TEST_F(RelaunchTest, WithoutTheSeamsNothingIsRestoredAndTheRunStillEnds) {
    set_tree(kTwoInfoRoots);
    session_.on_program_failure = nullptr;
    session_.catalogue_text = nullptr;
    int32_t code = 0;
    EXPECT_EQ(run(kChild, "exit 7", EXTPROG_NO_LIMIT, 0, 0, &code), 0);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(ids(), (std::vector<int32_t>{149, 187}));
}

TEST_F(RelaunchTest, SelfUpdateSearchOrder) {
    set_tree(kTwoInfoRoots);
    apr_xml_elem *m = extprog_find_selfupdate_module(session_.info_tree);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(xml_attr_value(m, "ID"), "first");
    EXPECT_EQ(extprog_find_selfupdate_module(nullptr), nullptr);
}

}  // namespace
}  // namespace extprog_test
