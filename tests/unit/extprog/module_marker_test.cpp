// The variable that tells a child it runs as a module program: every child
// gets it but the relaunched updater, which must run.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/unit/extprog/extprog_fixture.h"

namespace extprog_test {
namespace {

class ModuleMarkerTest : public ExtProgTest {
   protected:
    // What the child finds in the variable ("" when unset), started as the
    // runner's two callers start their children.
    std::string seen(bool relaunch) {
        const std::string args = std::string("env ") + EXTPROG_MODULE_PROGRAM_VARIABLE;
        int32_t code = 1;
        EXPECT_EQ(run(kChild, args, relaunch ? EXTPROG_NO_LIMIT : 30, relaunch ? 0 : 1, &code, 1,
                      relaunch ? "SELFUPDATE" : "APP", relaunch),
                  0);
        EXPECT_EQ(code, 0);
        return output_value(EXTPROG_MODULE_PROGRAM_VARIABLE);
    }
};

TEST_F(ModuleMarkerTest, ModuleProgramIsToldWhichRunStartedIt) {
    EXPECT_EQ(seen(false), std::to_string(getpid())) << output(0);
}

TEST_F(ModuleMarkerTest, RelaunchedUpdaterIsNotToldItIsAModuleProgram) {
    EXPECT_EQ(seen(true), "") << output(0);
    EXPECT_NE(output(0).find(std::string(EXTPROG_MODULE_PROGRAM_VARIABLE) + " unset"),
              std::string::npos)
        << output(0);
}

}  // namespace
}  // namespace extprog_test
