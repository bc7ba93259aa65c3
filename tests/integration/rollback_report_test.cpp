// What the real updater says after a rollback: its closing line ends the
// console report and the log, and tells whether the installation is back or
// which files are not; a module whose rollback step failed is named with
// what its result means.
#include <sstream>
#include <string>

#include "tests/integration/update_run_support.h"
#include "tests/unit/msgcat/catalogue_builder.h"

namespace {

using dvx_run::slurp;
using dvx_run::UpdateRunFixture;
namespace fs = std::filesystem;

constexpr const char kBack[] =
    "The rollback is complete: the installation is back to its state before the update.";
constexpr const char kNotBack[] =
    "The rollback is incomplete: these files could not be put back to their state before the "
    "update: ";

// The last line of a text that is not empty, without its line end.
std::string last_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

struct ClosingCase {
    const char *name;
    bool selfupdate;      // the updater's own module is installed (a relaunch)
    const char *failing;  // the program that fails
    bool lose_backup;     // the failing program removes the backup of app/a.txt
};

void PrintTo(const ClosingCase &c, std::ostream *out) {
    *out << c.name;
}

class RollbackReportTest : public UpdateRunFixture,
                           public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(RollbackReportTest, ClosingLineEndsTheConsoleAndTheLog) {
    const ClosingCase &c = GetParam();
    if (!c.selfupdate) extra_options_ = "no-selfupdate\nselfupdate-same-rc\n";
    install_release_1();
    fs::remove(root_ / "run.out");
    const fs::path a = install_ / "app" / "a.txt";
    std::map<std::string, std::string> env = {{"DVX_MODPROG_FAIL", c.failing}};
    if (c.lose_backup)
        env["DVX_MODPROG_FAIL_UNLINK"] =
            (root_ / "work" / "dorvinax_backup" / "files").string() + a.string();

    EXPECT_EQ(run(env), 255) << out();
    const std::string console = out(), log = log_text();
    const std::string closing = c.lose_backup ? kNotBack + a.string() : kBack;
    EXPECT_EQ(last_line(console), closing) << console;
    EXPECT_TRUE(ends_with(last_line(log), closing)) << log;
    EXPECT_EQ(log.find(closing), log.rfind(closing)) << "said more than once\n" << log;
    if (c.lose_backup) {
        EXPECT_NE(console.find("Error: Cannot restore " + a.string()), std::string::npos)
            << console;
        EXPECT_EQ(slurp(a), "app a, release 2\n");
    } else {
        EXPECT_TRUE(exactly(1)) << console;
    }
    // The rollback runs the failing POST again: its result comes with its
    // meaning.
    if (std::string(c.failing) == "POST-APP") {
        EXPECT_NE(log.find("The rollback of module APP ended with 570."), std::string::npos) << log;
        EXPECT_NE(log.find("Result 570 of the rollback of module APP means: a module program "
                           "failed"),
                  std::string::npos)
            << log;
    }
}

const ClosingCase kClosingCases[] = {
    {"PostFails", false, "POST-APP", false},
    {"PreFails", false, "PRE-DATA", false},
    {"PostOfTheNewUpdatersModuleFails", true, "POST-DATA", false},
    {"BackupLost", false, "POST-APP", true},
};

INSTANTIATE_TEST_SUITE_P(Failures, RollbackReportTest, ::testing::ValuesIn(kClosingCases),
                         [](const ::testing::TestParamInfo<ClosingCase> &info) {
                             return std::string(info.param.name);
                         });

// A catalogue that gives the rollback step's line its two arguments (as the
// catalogue of every earlier release does) still shows that line: the step's
// result is formatted by it, not dropped for an argument count it lacks.
class EarlierCatalogueTest : public UpdateRunFixture {};

TEST_F(EarlierCatalogueTest, RollbackStepLineWithTwoArguments) {
    std::string texts;
    ASSERT_TRUE(dvx_test::read_file(DVX_SOURCE_DIR "/logging/messages.txt", &texts));
    std::istringstream in(texts);
    std::string source;
    bool replaced = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("121\t", 0) == 0) {
            line = "121\t2\tROLLBACK_STEP\tStep of the rollback of %1 ended with %2.";
            replaced = true;
        }
        source += line + "\n";
    }
    ASSERT_TRUE(replaced);
    dvx_test::TempDir dir("dvx-catalogue-");
    ASSERT_TRUE(dir.ok());
    const std::string catalogue = cattest::build_catalogue(dir, "earlier", source);
    ASSERT_FALSE(catalogue.empty()) << dvx_test::file_or_missing(dir.file("earlier.txt.stderr"));

    extra_options_ = "no-selfupdate\nselfupdate-same-rc\n";
    install_release_1();
    fs::copy_file(catalogue, install_ / "dorvinax_msg.dxr", fs::copy_options::overwrite_existing);
    EXPECT_EQ(run({{"DVX_MODPROG_FAIL", "POST-APP"}}), 255) << out();
    const std::string log = log_text();
    EXPECT_NE(log.find("Step of the rollback of APP ended with 570."), std::string::npos) << log;
}

}  // namespace
