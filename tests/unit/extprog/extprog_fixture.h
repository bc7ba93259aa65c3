// Runner-test helpers: a session record whose callbacks record every
// message and output chunk, and runs of the helper child program.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/extprog.h"
#include "tests/support/pool_fixture.h"

namespace extprog_test {

// The helper child program (tests/tools/child_programs).
inline const std::string kChild = DVX_CHILD_PATH;

struct Message {
    int32_t level;
    int32_t code;
    int32_t id;
    std::vector<std::string> args;
};

class ExtProgTest : public dvx_test::TempDirTest {
   protected:
    void SetUp() override;
    void TearDown() override;

    // extprog_run with the program and the arguments a command line of an
    // information file would give (split by extprog_split_command_line);
    // *exit_code (may be NULL) gets the outcome's code, and outcome_ keeps
    // the whole outcome.
    int run(const std::string &program, const std::string &arguments, int32_t limit, int terminate,
            int32_t *exit_code, int capture = 1, const std::string &module = "MOD",
            bool relaunch = false);
    // extprog_run with the argument vector as it is (argv[0] the program).
    int run_argv(const std::vector<std::string> &argv, int32_t limit, int terminate,
                 int32_t *exit_code, bool relaunch = false);

    // Forgets the chunks recorded so far.
    void clear_output();
    // Every chunk of one output type, joined; and the chunks themselves.
    std::string output(int32_t type) const;
    std::vector<std::string> chunks(int32_t type) const;
    // Messages by id, in report order.
    std::vector<int32_t> ids() const;
    const Message *find(int32_t id) const;
    // The value of "key=" in the normal output, or "" (first occurrence).
    std::string output_value(const std::string &key) const;
    // The argument vector the child wrote into args_file_.
    std::vector<std::string> child_args() const;

    ExtProgSession session_{};
    ExtProgOutcome outcome_{};
    std::vector<Message> messages_;
    std::string args_file_;
};

}  // namespace extprog_test
