// Helpers of the module-cache tests: a recording message callback, the
// fixture signer run as a child process, information-file texts and a
// fixture with a cache, a state table and a cache directory per test.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <apr_hash.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include "tests/support/dstr.h"
#include "tests/support/run_program.h"

#include "foundation/dstring.h"
#include "foundation/dynarray.h"
#include "foundation/helpers.h"
#include "sys/codec.h"
#include "tests/support/tempdir.h"
#include "updater/updatelib/ModuleInfoCache.h"

extern char **environ;

namespace infocache_test {

using dvx_test::Str;
using dvx_test::text;
using dvx_test::utf8;

struct Message {
    int32_t level;
    int32_t code;
    int32_t id;
    void *context;
    std::vector<std::string> args;
};

inline std::vector<Message> g_messages;

inline int32_t record(int32_t level, int32_t code, int32_t id, void *context,
                      const char16_t *const *args) {
    Message m{level, code, id, context, {}};
    for (size_t i = 0; args != nullptr && args[i] != nullptr; ++i) m.args.push_back(utf8(args[i]));
    g_messages.push_back(m);
    return 0;
}

inline std::vector<int32_t> ids() {
    std::vector<int32_t> out;
    for (const Message &m : g_messages) out.push_back(m.id);
    return out;
}

// Runs the fixture signer; its exit status.
using dvx_test::run_signer;

// A module element with a VERSION child unless version is empty.
inline std::string module(const std::string &name, const std::string &version,
                          const std::string &body = "<FILE><NAME value=\"a.dll\"/></FILE>") {
    std::string out = "<MODULE NAME=\"" + name + "\">";
    if (!version.empty()) out += "<VERSION value=\"" + version + "\"/>";
    return out + body + "</MODULE>";
}

// The module part followed by the comment that carries its embedded
// signature in the text form; extra signer options make it bad on purpose.
// The bytes behind the end marker are covered by the signature, so the
// comment's closing "-->" is signed in place and moved behind the marker.
inline std::string signed_part(const std::string &dir, const std::string &part,
                               const std::vector<std::string> &options = {}) {
    std::string in = dir + "/sign-in.txt";
    std::string out = dir + "/sign-out.txt";
    EXPECT_TRUE(dvx_test::write_file(in, part + "<!---->"));
    std::vector<std::string> args = {"sign", "--form", "text"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(in);
    args.push_back(out);
    EXPECT_EQ(run_signer(args), 0);
    std::string signed_text;
    EXPECT_TRUE(dvx_test::read_file(out, &signed_text));
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    size_t close = part.size() + 4;
    EXPECT_EQ(signed_text.compare(close, 3, "-->"), 0);
    signed_text.erase(close, 3);
    return signed_text + "-->";
}

inline std::string info_file(const std::vector<std::string> &parts) {
    std::string out = "<?xml version=\"1.0\"?>\n<ROOT>\n";
    for (const std::string &p : parts) out += p + "\n";
    return out + "</ROOT>\n";
}

// Names of the regular files directly in a directory, sorted.
inline std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.is_regular_file()) out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The new module parts waiting in a temporary or staged directory: the
// records of its parts file by module file name (a later record wins).
inline std::map<std::string, std::string> staged_parts(const std::string &dir) {
    std::map<std::string, std::string> out;
    std::string bytes;
    if (!dvx_test::read_file(dir + "/module-parts", &bytes)) return out;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t line = bytes.find('\n', at);
        if (line == std::string::npos) break;
        size_t name_bytes = std::stoul(bytes.substr(at, line - at));
        size_t part_bytes = std::stoul(bytes.substr(bytes.find(' ', at) + 1));
        out[bytes.substr(line + 1, name_bytes)] = bytes.substr(line + 1 + name_bytes, part_bytes);
        at = line + 1 + name_bytes + part_bytes;
    }
    return out;
}

// The module file names of staged_parts, sorted.
inline std::vector<std::string> staged_names(const std::string &dir) {
    std::vector<std::string> out;
    for (const auto &[name, part] : staged_parts(dir)) out.push_back(name);
    return out;
}

// The "cache-tmp_" directories directly in a directory.
inline std::vector<std::string> temp_dirs_in(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (e.is_directory() && name.rfind("cache-tmp_", 0) == 0) out.push_back(name);
    }
    return out;
}

class CacheTest : public ::testing::Test {
   protected:
    void SetUp() override {
        g_messages.clear();
        ASSERT_TRUE(tmp_.ok());
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
        cache_dir_ = tmp_.file("idx");
        ASSERT_TRUE(dvx_test::make_dirs(cache_dir_));
        ASSERT_EQ(infocache_create(&cache_, record, &context_, pool_), 0);
        Str dir(cache_dir_);
        infocache_set_target_dir(cache_, dir.s);
        table_ = apr_hash_make(pool_);
        modules_ = arr_str_new(0);
    }
    void TearDown() override {
        session_state_free(table_, nullptr);
        infocache_destroy(&cache_);
        arr_str_free(&modules_);
        apr_pool_destroy(pool_);
    }

    // Writes an information file and scans it.
    int scan(const std::string &content, int32_t mode = INFOCACHE_MODE_EQUAL_OR_HIGHER,
             const std::string &name = "product.info") {
        std::string path = tmp_.file(name);
        EXPECT_TRUE(dvx_test::write_file(path, content));
        Str p(path);
        return infocache_scan_info_file(cache_, table_, &force_, p.s, modules_, mode);
    }
    // The first pass failed with 604: start again as the loader does.
    void restart() {
        infocache_reset(cache_);
        Str dir(cache_dir_);
        infocache_set_target_dir(cache_, dir.s);
        infocache_set_signed_entries(cache_, signed_);
        table_ = apr_hash_make(pool_);
    }
    void set_signed(uint8_t flag) {
        signed_ = flag;
        infocache_set_signed_entries(cache_, flag);
    }
    int32_t state(const std::string &name) {
        Str n(name);
        int32_t out = -1;
        EXPECT_EQ(session_state_get_int(table_, n.s, &out), 0) << name;
        return out;
    }
    std::string version(const std::string &name) {
        Str n(name);
        Str out;
        EXPECT_EQ(session_state_get_string(table_, n.s, &out.s), 0) << name;
        return text(out.s);
    }
    std::string temp_dir() const { return text(cache_->temp_dir); }
    void cache_file(const std::string &name, const std::string &content) {
        ASSERT_TRUE(dvx_test::write_file(cache_dir_ + "/" + name, content));
    }

    dvx_test::TempDir tmp_{"dvx-infocache-"};
    apr_pool_t *pool_ = nullptr;
    std::string cache_dir_;
    ModuleInfoCache *cache_ = nullptr;
    ModuleStateTable *table_ = nullptr;
    StrArray *modules_ = nullptr;
    uint8_t force_ = 0;
    uint8_t signed_ = 0;
    int context_ = 0;
};

}  // namespace infocache_test
