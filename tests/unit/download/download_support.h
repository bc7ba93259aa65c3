// Helpers of the download tests: dirty FILEs whose gzip payloads, sizes and
// ZIP and FILE checksums are made at run time, published on update sources
// (directories or real HTTP servers), and fixtures that run a check and
// then the download phase in the same session, one of them against two
// HTTP sources.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/tempdir.h"
#include "tests/unit/check/check_support.h"
#include "updater/updatelib/UpdateDownload.h"

namespace download_test {

using namespace check_test;

// One file as a server offers it: the unpacked content and its gzip form.
struct Payload {
    std::string name;
    std::string content;
    std::string packed;
};

inline Payload payload(const std::string &name, const std::string &content) {
    return {name, content, gzip(content)};
}

enum Record : unsigned { kZip = 1u, kFile = 2u, kBoth = 3u };

// A dirty-making FILE (the installation lacks it) with ZIPSIZE, the chosen
// checksum records and extra children.
inline std::string dl_file(const Payload &p, unsigned records = kBoth,
                           const std::string &extra = "") {
    std::string out = "<FILE>" + child("NAME", p.name) + child("OS", "WINNTFAM") +
                      child("ZIPSIZE", std::to_string(p.packed.size())) + extra;
    if (records & kZip) {
        out += "<CHECKSUM type=\"ZIP\" algorithm=\"SHA256\" value=\"" + sha256(p.packed) + "\"/>";
    }
    if (records & kFile) {
        out += "<CHECKSUM type=\"FILE\" algorithm=\"SHA256\" value=\"" + sha256(p.content) + "\"/>";
    }
    return out + "</FILE>";
}

// A MODULE with a SOURCE, installing into the installation directory.
inline std::string dl_mod(const std::string &name, const std::string &source,
                          const std::string &files) {
    return mod(name, files, "", "%INSTALL_DIR%;os=WINNTFAM", child("SOURCE", source));
}

inline std::string read_all(const std::string &path) {
    return dvx_test::file_or_missing(path);
}

// Signs input into output with the fixture signer's primary key.
inline bool sign(const std::string &input, const std::string &output,
                 std::vector<std::string> options = {}) {
    options.insert(options.begin(), "sign");
    options.push_back(input);
    options.push_back(output);
    return dvx_test::run_signer(options) == 0;
}

class DownloadTest : public CheckTest {
   protected:
    void SetUp() override {
        CheckTest::SetUp();
        // Tests that reuse earlier downloads say so.
        settings_.s.reuse_downloads = 0;
    }
    // A check whose own file events do not count for the download.
    int check_only() {
        int status = check();
        g_host.messages.clear();
        g_host.progress.clear();
        return status;
    }
    // Checks, then downloads in the same session; the messages seen are
    // those of the download.
    int check_and_download() {
        int status = check();
        EXPECT_EQ(status, 0) << trace();
        if (status != 0) return -1;
        EXPECT_NE(tree_, nullptr);
        g_host.messages.clear();
        g_host.progress.clear();
        return upd_download(session_, &tree_);
    }
    // Where the check's first server keeps a file of module source src.
    std::string served(const std::string &server, const std::string &src,
                       const std::string &name) const {
        return work_.file(server + "/" + src + "/" + name);
    }
    void put(const std::string &server, const std::string &src, const std::string &name,
             const std::string &bytes) {
        ASSERT_TRUE(dvx_test::write_file(served(server, src, name), bytes));
    }
    std::string downloaded(const std::string &src, const std::string &name) const {
        return work_.file("tmp/" + src + "/" + name);
    }
    const FileProgress &progress() const { return session_->progress; }
};

// Two HTTP sources on 127.0.0.1, "one" and "two", with timeouts short enough
// for a failing server; each test names the server list it wants.
class TwoHttpSourcesTest : public DownloadTest {
   protected:
    void SetUp() override {
        DownloadTest::SetUp();
        if (HasFatalFailure()) return;
        one_ = std::make_unique<Source>(true, work_, "one");
        two_ = std::make_unique<Source>(true, work_, "two");
        ASSERT_TRUE(one_->ok());
        ASSERT_TRUE(two_->ok());
        settings_.s.connect_timeout = 10;
        settings_.s.receive_timeout = 10;
    }
    void servers(const std::string &list) {
        settings_.set(&UpdateSettings::internet_servers, list);
    }

    std::unique_ptr<Source> one_;
    std::unique_ptr<Source> two_;
};

}  // namespace download_test
