// The output pipe when descriptors run out: each way it can fail is reported
// under its own id, so that a log tells which end could not be made.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dvx_msgids.h"
#include "platform/extprog_int.h"
#include "updateapi/UpdateReport.h"
#include "tests/unit/extprog/extprog_fixture.h"

namespace extprog_test {
namespace {

// Fills every free descriptor below a small limit, then frees the ones a case
// names; destroying it closes the fillers and puts standard input and output
// back.
class Exhausted {
   public:
    Exhausted(bool free_low, bool free_one_high) {
        getrlimit(RLIMIT_NOFILE, &old_);
        saved_in_ = fcntl(0, F_DUPFD_CLOEXEC, 3);
        saved_out_ = fcntl(1, F_DUPFD_CLOEXEC, 3);
        // A little above the descriptors already open, so that the fillers
        // are few whatever the process inherited.
        int highest = 2;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            int fd = std::atoi(entry.path().filename().c_str());
            if (fd > highest) highest = fd;
        }
        struct rlimit low = old_;
        low.rlim_cur = static_cast<rlim_t>(highest) + 32;
        setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            fillers_.push_back(fd);
        }
        if (free_low) {
            close(0);
            close(1);
        }
        if (free_one_high && !fillers_.empty()) {
            close(fillers_.back());
            fillers_.pop_back();
        }
    }
    ~Exhausted() {
        for (int fd : fillers_) close(fd);
        dup2(saved_in_, 0);
        dup2(saved_out_, 1);
        close(saved_in_);
        close(saved_out_);
        setrlimit(RLIMIT_NOFILE, &old_);
    }
    bool ready() const { return saved_in_ > 2 && saved_out_ > 2 && !fillers_.empty(); }

   private:
    struct rlimit old_ {};
    int saved_in_ = -1;
    int saved_out_ = -1;
    std::vector<int> fillers_;
};

class PipeFailureTest : public ExtProgTest {};

TEST_F(PipeFailureTest, EachEndThatCannotBeMadeHasItsMessage) {
    struct Case {
        const char *name;
        bool free_low;
        bool free_one_high;
        int32_t id;
    } cases[] = {
        {"no descriptor for the pipe", false, false, MSG_PIPE_CREATE.id},
        // The pipe lands on 0 and 1, where the child's streams go: the read
        // end cannot be moved away from them.
        {"read end left among the standard streams", true, false, MSG_PIPE_INHERIT.id},
        {"write end left among the standard streams", true, true, MSG_PIPE_CREATE.id},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        messages_.clear();
        int r = 77;
        int w = 78;
        int rc = 0;
        bool ready = false;
        {
            Exhausted limit(c.free_low, c.free_one_high);
            ready = limit.ready();
            if (ready) rc = extprog_create_pipe(&session_, &r, &w);
        }
        ASSERT_TRUE(ready);
        EXPECT_EQ(rc, 570);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(w, -1);
        ASSERT_EQ(messages_.size(), 1u);
        EXPECT_EQ(messages_[0].id, c.id);
        EXPECT_EQ(messages_[0].level, REPORT_ERROR);
        EXPECT_EQ(messages_[0].code, 570);
        ASSERT_EQ(messages_[0].args.size(), 1u);
        EXPECT_EQ(messages_[0].args[0], "Too many open files");
    }
}

}  // namespace
}  // namespace extprog_test
