// Helpers shared by the encoding tests: a pool, a scratch directory, files,
// pipes and a standard handle put somewhere else for a while.
#ifndef DVX_TESTS_UNIT_ENCODING_ENC_TEST_UTIL_H
#define DVX_TESTS_UNIT_ENCODING_ENC_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include <apr_file_io.h>
#include <apr_general.h>
#include <apr_pools.h>

// Runs every test with the runtime started and a pool of its own.
class AprTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(apr_initialize(), APR_SUCCESS);
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    }
    void TearDown() override {
        apr_pool_destroy(pool_);
        apr_terminate();
    }
    apr_pool_t *pool_ = nullptr;
};

class ScratchDir {
   public:
    ScratchDir() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/dvx-enc-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const char *name) const { return path_ + "/" + name; }

   private:
    std::string path_;
};

inline std::string read_whole_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads a descriptor to its end.
inline std::string read_all_fd(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return out;
}

// Puts another descriptor in place of a standard one until destroyed.
class HandleSwap {
   public:
    HandleSwap(int std_fd, int replacement) : std_fd_(std_fd), saved_(dup(std_fd)) {
        if (replacement >= 0) {
            dup2(replacement, std_fd);
        } else {
            close(std_fd);
        }
    }
    ~HandleSwap() { restore(); }
    void restore() {
        if (saved_ >= 0) {
            dup2(saved_, std_fd_);
            close(saved_);
            saved_ = -1;
        }
    }
    HandleSwap(const HandleSwap &) = delete;
    HandleSwap &operator=(const HandleSwap &) = delete;

   private:
    int std_fd_;
    int saved_;
};

#endif
