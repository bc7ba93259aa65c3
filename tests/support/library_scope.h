// Starts the update library for one test and ends it only when that test
// started it: other tests of the same program may keep it running.
#pragma once

#include <gtest/gtest.h>

#include "updateapi/UpdateLib.h"

namespace dvx_test {

class LibraryScope {
   public:
    // Call as ASSERT_NO_FATAL_FAILURE(library_.start()) to stop a set-up
    // whose library did not start.
    void start() {
        started_ = !upd_is_initialized();
        ASSERT_EQ(upd_init(), 0);
    }
    void stop() {
        if (started_) upd_terminate();
        started_ = false;
    }

   private:
    bool started_ = false;
};

}  // namespace dvx_test
