// Captures what a test's own process writes on a standard descriptor.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "tests/support/tempdir.h"

namespace dvx_test {

// Sends a descriptor (1 or 2) to a file while it lives; stop() puts the
// descriptor back and answers what was written.
class Capture {
   public:
    Capture(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
        std::fflush(nullptr);
        saved_ = dup(fd);
        int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(file, fd);
        ::close(file);
    }
    ~Capture() { stop(); }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
    std::string stop() {
        if (saved_ >= 0) {
            std::fflush(nullptr);
            dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
        }
        std::string text;
        read_file(path_, &text);
        return text;
    }

   private:
    int fd_;
    std::string path_;
    int saved_ = -1;
};

}  // namespace dvx_test
