// Helpers of the transfer tests: a recorder for the report callback, a
// progress recorder, a configuration holder, gzip data made with zlib,
// directory listings, and fixtures for the library and an unpacker.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/support/dstr.h"
#include "tests/support/fixture_bytes.h"
#include "tests/support/library_scope.h"
#include "tests/support/tempdir.h"
#include "foundation/dstring.h"
#include "sys/codec.h"
#include "updater/updatelib/Decompressor.h"
#include "updater/updatelib/TransferDispatcher.h"
#include "updateapi/UpdateConfig.h"
#include "updateapi/UpdateLib.h"

namespace xfer_test {

using dvx_test::Str;
using dvx_test::utf8;

// The path with every '/' turned into a backslash.
inline std::string backslashed(std::string path) {
    for (char &c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

// Points DORVINAX_SHARE_ROOT at a directory for the life of the object and
// puts the old value back afterwards.
class ShareRootScope {
   public:
    explicit ShareRootScope(const std::string &root) {
        if (const char *old = std::getenv("DORVINAX_SHARE_ROOT")) old_ = old;
        setenv("DORVINAX_SHARE_ROOT", root.c_str(), 1);
    }
    ~ShareRootScope() {
        if (old_) {
            setenv("DORVINAX_SHARE_ROOT", old_->c_str(), 1);
        } else {
            unsetenv("DORVINAX_SHARE_ROOT");
        }
    }
    ShareRootScope(const ShareRootScope &) = delete;
    ShareRootScope &operator=(const ShareRootScope &) = delete;

   private:
    std::optional<std::string> old_;
};

struct Message {
    int32_t level = 0;
    int32_t code = 0;
    int32_t id = 0;
    void *context = nullptr;
    std::vector<std::string> args;
};

inline std::vector<Message> g_messages;

inline int32_t record_message(int32_t level, int32_t code, int32_t id, void *context,
                              const char16_t *const *args) {
    Message m{level, code, id, context, {}};
    for (size_t i = 0; args[i] != nullptr; ++i) m.args.push_back(utf8(args[i]));
    g_messages.push_back(m);
    return 0;
}

inline std::vector<int32_t> message_ids() {
    std::vector<int32_t> ids;
    for (const Message &m : g_messages) ids.push_back(m.id);
    return ids;
}

// Counts every progress call; answers non-zero from call number stop_at on
// (1-based; 0 never stops).
struct ProgressLog {
    std::vector<uint64_t> blocks;
    size_t stop_at = 0;
    static int fn(uint64_t bytes, void *data) {
        auto *log = static_cast<ProgressLog *>(data);
        log->blocks.push_back(bytes);
        return log->stop_at != 0 && log->blocks.size() >= log->stop_at ? 1 : 0;
    }
};

// A session configuration with defaults for the fields the transfers read.
struct ConfigHolder {
    UpdateConfig config{};
    int context = 0;
    ConfigHolder() {
        session_config_init(&config);
        config.buffer_size = 16384;
        config.impersonation_mode = 1;
        config.user_context = &context;
    }
    ~ConfigHolder() { session_config_free(&config); }
    ConfigHolder(const ConfigHolder &) = delete;
    ConfigHolder &operator=(const ConfigHolder &) = delete;
};

// Compressible bytes that are not a plain repetition: words from a small
// vocabulary chosen by a linear congruential generator.
inline std::string pattern_data(size_t size, uint32_t seed) {
    static const char *const words[] = {"update ",     "module ",    "engine ", "\x01\x02\x03",
                                        "definition ", "0123456789", "\n",      "signature "};
    std::string out;
    out.reserve(size + 16);
    uint32_t x = seed;
    while (out.size() < size) {
        x = x * 1664525u + 1013904223u;
        out += words[(x >> 24) & 7];
        if ((x & 0xff) < 40) out.push_back(static_cast<char>(x >> 8));
    }
    out.resize(size);
    return out;
}

// One gzip member holding data.
inline std::string gzip_bytes(std::string_view data, int level = 6) {
    std::string packed = dvx_test::gzip(data, level);
    EXPECT_FALSE(packed.empty());
    return packed;
}

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) return names;
    while (dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Runtime start and a root pool for each test.
class AprTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(apr_initialize(), APR_SUCCESS);
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
        g_messages.clear();
    }
    void TearDown() override {
        apr_pool_destroy(pool_);
        apr_terminate();
    }
    apr_pool_t *pool_ = nullptr;
};

// The update library for a fixture (left running when another fixture of
// the program started it), a root pool, and the dispatcher a test makes,
// destroyed before the pool.
class LibraryTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(library_.start());
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    }
    void TearDown() override {
        destroy_dispatcher();
        if (pool_ != nullptr) apr_pool_destroy(pool_);
        library_.stop();
    }
    // For a fixture that must undo its seams after the dispatcher is gone.
    void destroy_dispatcher() {
        if (d_ != nullptr) {
            EXPECT_EQ(xfer_destroy(&d_), 0);
        }
    }

    dvx_test::LibraryScope library_;
    apr_pool_t *pool_ = nullptr;
    TransferDispatcher *d_ = nullptr;
};

// An unpacker reporting to record_message with a context of its own, and a
// directory for its files.
class UnpackerTest : public AprTest {
   protected:
    void SetUp() override {
        AprTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(dir_.ok());
        settings_.user_context = &context_;
        ASSERT_EQ(xfer_unpacker_create(&unpacker_, &settings_, record_message, pool_), 0);
    }
    void TearDown() override {
        if (unpacker_ != nullptr) {
            EXPECT_EQ(xfer_unpacker_destroy(&unpacker_), 0);
        }
        AprTest::TearDown();
    }

    dvx_test::TempDir dir_;
    UpdateSettings settings_{};
    int context_ = 0;
    Decompressor *unpacker_ = nullptr;
};

}  // namespace xfer_test
