// Prompt interrupts against a real server on 127.0.0.1 whose body stalls: the
// HTTP transport asks its progress function while no byte arrives, and the
// real dorvinax program ends soon after SIGINT or SIGTERM (within about a
// second on a quiet machine), whatever its receive timeout, 0 (none) included.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tests/support/fixture_bytes.h"
#include "tests/support/run_program.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"
#include "tests/unit/transfer/transfer_support.h"
#include "updater/updatelib/TransferDispatcher.h"
#include "updateapi/UpdateLib.h"
#include "updateapi/UpdateResults.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using dvx_test::HttpRule;
using dvx_test::TempDir;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits until the server has seen a request for target; false after 10 s.
bool wait_for_request(const dvx_test::TestHttpServer &server, const std::string &target) {
    for (int i = 0; i < 500; ++i) {
        for (const auto &r : server.requests()) {
            if (r.target == target) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The host of the transport tests: records every call and answers non-zero
// to a call without bytes once "interrupted".
struct Host {
    std::vector<uint64_t> blocks;
    bool interrupted = false;
    static int fn(uint64_t bytes, void *data) {
        auto *h = static_cast<Host *>(data);
        h->blocks.push_back(bytes);
        return h->interrupted && bytes == 0 ? -1 : 0;
    }
    size_t polls() const {
        size_t n = 0;
        for (uint64_t b : blocks) n += b == 0 ? 1 : 0;
        return n;
    }
};

class StalledTransferTest : public xfer_test::LibraryTest {
   protected:
    void SetUp() override {
        LibraryTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(out_.ok());
        std::string error;
        ASSERT_TRUE(server_.start({}, &error)) << error;
        data_ = xfer_test::pattern_data(50000, 3);
        ASSERT_TRUE(server_.put_file("a.bin", data_));
        config_.config.connect_timeout = 10;
        // No receive timeout at all: only the host can end a stall.
        config_.config.receive_timeout = 0;
        ASSERT_EQ(xfer_create(&d_, &config_.config, xfer_test::record_message, Host::fn, &host_,
                              pool_, 1),
                  0);
    }
    int download() {
        xfer_test::Str s(server_.url("/a.bin")), dst(out_.file("a.bin"));
        return xfer_download(d_, s.s, dst.s, nullptr, 0);
    }

    TempDir out_;
    dvx_test::TestHttpServer server_;
    std::string data_;
    xfer_test::ConfigHolder config_;
    Host host_;
};

TEST_F(StalledTransferTest, StallAsksTheHostWhoseAnswerEndsItAtOnce) {
    ASSERT_TRUE(server_.set_rule("/a.bin", HttpRule::stall(1000, 30000)));
    host_.interrupted = true;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(download(), UPD_ERR_CANCELLED);
    // The stall lasts 30 s; the first question ends it at once.
    EXPECT_LT(seconds_since(start), 10.0);
    ASSERT_FALSE(host_.blocks.empty());
    EXPECT_EQ(host_.blocks.back(), 0u);
}

TEST_F(StalledTransferTest, StallThatTheHostLetsGoOnEndsWithTheWholeBody) {
    ASSERT_TRUE(server_.set_rule("/a.bin", HttpRule::stall(1000, 1500)));
    EXPECT_EQ(download(), 0);
    std::string got;
    ASSERT_TRUE(dvx_test::read_file(out_.file("a.bin"), &got));
    EXPECT_EQ(got, data_);
    // Asked during the pause, with nothing counted twice.
    EXPECT_GE(host_.polls(), 1u);
    uint64_t total = 0;
    for (uint64_t b : host_.blocks) total += b;
    EXPECT_EQ(total, data_.size());
}

// The text the program prints when interrupted, from the catalogue source.
std::string interrupt_text() {
    std::ifstream in(std::string(DVX_SOURCE_DIR) + "/logging/messages.txt");
    std::string line;
    while (std::getline(in, line)) {
        // id, argument count, name, text
        if (line.rfind("2036\t", 0) == 0) {
            size_t name = line.find('\t', 5);
            return line.substr(line.find('\t', name + 1) + 1);
        }
    }
    return "<no text 2036>";
}

// The program and its catalogue in a directory of their own, so that its
// start-up log and default files stay there; an update source whose master
// file stalls after its first bytes.
class ProgramInterruptTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(work_.ok());
        for (const char *d : {"prog", "install", "tmp", "backup", "cache"}) {
            ASSERT_TRUE(dvx_test::make_dirs(work_.file(d)));
        }
        fs::copy_file(DVX_PROGRAM_PATH, work_.file("prog/dorvinax"));
        fs::copy_file(DVX_MESSAGE_CATALOGUE, work_.file("prog/dorvinax_msg.dxr"));
        std::string error;
        ASSERT_TRUE(server_.start({}, &error)) << error;
        ASSERT_TRUE(server_.put_file("master.dat", std::string(4096, 'm')));
        ASSERT_TRUE(server_.set_rule("/master.dat", HttpRule::stall(16, 60000)));
    }

    struct Outcome {
        bool exited = false;  // on its own, before the test gave up
        int status = -1;
        double seconds = 0;  // from the signal to the end
        std::string out;
    };

    // Runs the program and sends the signal once the server has seen a
    // request for target and delay has passed.
    Outcome interrupt(int signal_number, const std::vector<std::string> &extra,
                      const std::string &target = "/master.dat",
                      std::chrono::milliseconds delay = std::chrono::milliseconds(300)) {
        std::vector<std::string> args = {
            work_.file("prog/dorvinax"),
            "--no-config",
            "--install-dir=" + work_.file("install"),
            "--temp-dir=" + state_dir_ + "/tmp",
            "--backup-dir=" + state_dir_ + "/backup",
            "--cache-dir=" + state_dir_ + "/cache",
            "--log-file=" + work_.file("dorvinax.log"),
            "--internet-srvs=" + server_.url(""),
            "--master-file=master.dat",
            "--product-file=product.idx",
        };
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string out_path = work_.file("out.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        Outcome o;
        EXPECT_EQ(rc, 0);
        if (rc != 0) return o;

        // Let the transfer start (and stall) before the signal comes.
        EXPECT_TRUE(wait_for_request(server_, target));
        std::this_thread::sleep_for(delay);
        // The run must still be going: one that ended has nothing to show.
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
        kill(pid, signal_number);
        Clock::time_point start = Clock::now();
        int ws = 0;
        while (waitpid(pid, &ws, WNOHANG) == 0) {
            if (seconds_since(start) > 10) {
                kill(pid, SIGKILL);
                waitpid(pid, &ws, 0);
                o.seconds = seconds_since(start);
                dvx_test::read_file(out_path, &o.out);
                return o;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        o.seconds = seconds_since(start);
        o.exited = WIFEXITED(ws);
        o.status = o.exited ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        dvx_test::read_file(out_path, &o.out);
        return o;
    }

    // The main log (UTF-16LE) as text; its ASCII text is enough here.
    std::string log_text() const { return dvx_test::log_ascii(work_.file("dorvinax.log")); }
    static std::string last_line(const std::string &text) {
        size_t end = text.find_last_not_of("\r\n");
        if (end == std::string::npos) return std::string();
        size_t start = text.find_last_of('\n', end);
        size_t from = start == std::string::npos ? 0 : start + 1;
        return text.substr(from, end + 1 - from);
    }

    TempDir work_;
    std::string state_dir_ = work_.path();  // holds tmp, backup and cache
    dvx_test::TestHttpServer server_;
};

TEST_F(ProgramInterruptTest, StalledTransferEndsSoonAfterTheSignal) {
    struct Case {
        const char *name;
        int signal_number;
        std::vector<std::string> extra;
    } cases[] = {
        {"SIGINT, default receive timeout", SIGINT, {}},
        {"SIGINT, no receive timeout", SIGINT, {"--receive-timeout=0"}},
        {"SIGTERM, no receive timeout", SIGTERM, {"--receive-timeout=0"}},
    };
    const std::string text = interrupt_text();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_.clear_requests();
        Outcome o = interrupt(c.signal_number, c.extra);
        EXPECT_TRUE(o.exited) << "still running " << o.seconds << " s after the signal\n" << o.out;
        // The stall lasts a minute; a quiet run ends well within a second.
        EXPECT_LT(o.seconds, 10.0) << o.out;
        EXPECT_EQ(o.status, 255) << o.out;
        EXPECT_NE(o.out.find("\n" + text + "\n"), std::string::npos) << o.out;
        // The log says when the interrupt came (before the transfer's
        // cancellation it caused) and ends with what became of the
        // installation.
        const std::string log = log_text();
        const size_t noted = log.find(text);
        EXPECT_NE(noted, std::string::npos) << log;
        EXPECT_LT(noted, log.find("The update was cancelled.")) << log;
        EXPECT_NE(last_line(log).find("interrupted before it changed the installation"),
                  std::string::npos)
            << log;
    }
}

// An information file of many modules that all depend on one: its loading
// and comparing ask the host between modules, so a signal a second into it
// ends the run as promptly as one during a transfer. The file is large enough
// (100,000 modules) that the check runs for several seconds without the
// signal, and the test makes sure the run was still going when it came. On a
// quiet machine the run ends within a second of the signal; the bound leaves
// room for a loaded one.
TEST_F(ProgramInterruptTest, LongDependCheckEndsSoonAfterSigterm) {
    // The module cache writes a file per module and removes them all when
    // the run stops: in memory, so that a busy disk does not decide the
    // time the test measures.
    char shm[] = "/dev/shm/dvx-interrupt-XXXXXX";
    if (mkdtemp(shm) == nullptr) GTEST_SKIP() << "no /dev/shm to keep the module cache in memory";
    struct Remove {
        std::string dir;
        ~Remove() { fs::remove_all(dir); }
    } remove{shm};
    state_dir_ = shm;
    for (const char *d : {"tmp", "backup", "cache"})
        ASSERT_TRUE(dvx_test::make_dirs(state_dir_ + "/" + d));
    constexpr int kModules = 100000;
    const std::string digest = dvx_test::hex_digest("payload", EVP_sha256());
    std::string body;
    body.reserve(kModules * 400);
    body +=
        "<MODULE NAME=\"BASE\"><VERSION value=\"1.0.0.0\"/>"
        "<DESTINATION value=\"%INSTALL_DIR%;os=WINNTFAM\"/><SOURCE value=\"base\"/>"
        "</MODULE>\n";
    for (int i = 0; i < kModules; ++i) {
        const std::string name = "MOD" + std::to_string(i);
        body += "<MODULE NAME=\"" + name + "\"><VERSION value=\"1.0.0.0\"/>" +
                "<DESTINATION value=\"%INSTALL_DIR%/" + name + ";os=WINNTFAM\"/>" +
                "<SOURCE value=\"" + name + "\"/><DEPEND value=\"BASE\"/><FILE>" +
                "<NAME value=\"f.dat\"/><OS value=\"WINNTFAM\"/><ZIPSIZE value=\"20\"/>" +
                "<CHECKSUM type=\"ZIP\" algorithm=\"SHA256\" value=\"" + digest + "\"/>" +
                "<CHECKSUM type=\"FILE\" algorithm=\"SHA256\" value=\"" + digest + "\"/>" +
                "</FILE></MODULE>\n";
    }
    ASSERT_TRUE(server_.set_rule("/master.dat", HttpRule{}));
    ASSERT_TRUE(
        server_.put_file("depend.info.gz", dvx_test::gzip(dvx_test::info_document(body), 1)));
    ASSERT_TRUE(server_.put_file(
        "product.idx", dvx_test::with_md5_line("PRODUCTINFO=depend.info.gz\nUPDATEROOT=/\n")));

    Outcome o = interrupt(SIGTERM, {"--check-if-update-available", "--skip-master-file"},
                          "/depend.info.gz", std::chrono::milliseconds(1000));
    EXPECT_TRUE(o.exited) << "still running " << o.seconds << " s after the signal\n" << o.out;
    EXPECT_LT(o.seconds, 10.0) << o.out;
    EXPECT_EQ(o.status, 255) << o.out;
    EXPECT_NE(o.out.find(interrupt_text()), std::string::npos) << o.out;
}

}  // namespace
