// The real program against a real HTTP server on 127.0.0.1, with
// information files a hostile or careless server could send: one file that
// many modules include, very long tokens in an information file and in the
// cached module parts, and a file of a million modules. Each run ends with
// its outcome, within a bound on its memory or in the time a user waits.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tests/support/fixture_bytes.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"

extern char **environ;

namespace {

// AddressSanitizer's red zones and its quarantine of freed blocks make a
// sanitizer build of the program take about three times the memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemoryScale = 3;
#else
constexpr long kMemoryScale = 1;
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string child(const std::string &element, const std::string &value) {
    return "<" + element + " value=\"" + value + "\"/>";
}

// One FILE element for content, its packed form served as packed.
std::string file_element(const std::string &name, const std::string &content,
                         const std::string &packed, const std::string &attributes = "") {
    return "<FILE" + attributes + ">" + child("NAME", name) + child("OS", "WINNTFAM") +
           child("ZIPSIZE", std::to_string(packed.size())) +
           "<CHECKSUM type=\"ZIP\" algorithm=\"SHA256\" value=\"" +
           dvx_test::hex_digest(packed, EVP_sha256()) + "\"/>" +
           "<CHECKSUM type=\"FILE\" algorithm=\"SHA256\" value=\"" +
           dvx_test::hex_digest(content, EVP_sha256()) + "\"/></FILE>";
}

// The opening of a MODULE installed below the installation's dir.
std::string module_head(const std::string &name, const std::string &version, const std::string &dir,
                        const std::string &attributes = "") {
    return "<MODULE NAME=\"" + name + "\"" + attributes + ">" + child("VERSION", version) +
           child("DESTINATION", "%INSTALL_DIR%/" + dir + ";os=WINNTFAM") + child("SOURCE", dir);
}

struct Outcome {
    bool ended = false;  // on its own, before the test gave up
    int status = -1;     // as a shell sees it
    double user_seconds = 0;
    long peak_kib = 0;  // the child's peak resident size
    double seconds_after_signal = 0;
};

// The program in a directory of its own with its catalogue, an installation,
// its work directories and an update source served over HTTP.
class InfoBoundsTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(work_.ok());
        for (const char *d : {"prog", "install", "state/tmp", "state/backup", "state/cache"})
            ASSERT_TRUE(dvx_test::make_dirs(work_.file(d)));
        fs::copy_file(DVX_PROGRAM_PATH, work_.file("prog/dorvinax"));
        fs::copy_file(DVX_MESSAGE_CATALOGUE, work_.file("prog/dorvinax_msg.dxr"));
        std::string error;
        ASSERT_TRUE(server_.start({}, &error)) << error;
        ASSERT_TRUE(server_.put_file(
            "product.idx", dvx_test::with_md5_line("PRODUCTINFO=product.info.gz\nUPDATEROOT=/\n")));
    }

    void publish_packed(const std::string &packed) {
        ASSERT_TRUE(server_.put_file("product.info.gz", packed));
    }

    void publish(const std::string &body) {
        ASSERT_TRUE(
            server_.put_file("product.info.gz", dvx_test::gzip(dvx_test::info_document(body), 1)));
    }

    std::vector<std::string> args(const std::vector<std::string> &extra) {
        std::vector<std::string> a = {
            work_.file("prog/dorvinax"),
            "--no-config",
            "--install-dir=" + work_.file("install"),
            "--temp-dir=" + state_ + "/tmp",
            "--backup-dir=" + state_ + "/backup",
            "--cache-dir=" + state_ + "/cache",
            "--log-file=" + work_.file("dorvinax.log"),
            "--internet-srvs=" + server_.url(""),
            "--master-file=master.dat",
            "--product-file=product.idx",
            "--skip-master-file",
        };
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // Runs the program; with signal_after set, sends SIGTERM once that much
    // time has passed. Gives up (SIGKILL) after limit.
    Outcome run(const std::vector<std::string> &extra, std::chrono::milliseconds limit,
                std::chrono::milliseconds signal_after = std::chrono::milliseconds(0)) {
        std::vector<std::string> a = args(extra);
        std::vector<char *> argv;
        for (std::string &s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        const std::string out = work_.file("out.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // The child's peak counts this process's at the time of its start:
        // that peak starts afresh from what this process holds now.
        if (int fd = open("/proc/self/clear_refs", O_WRONLY); fd >= 0) {
            EXPECT_EQ(write(fd, "5", 1), 1);
            close(fd);
        }
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        Outcome o;
        EXPECT_EQ(rc, 0);
        if (rc != 0) return o;
        const Clock::time_point start = Clock::now();
        Clock::time_point signalled{};
        bool sent = false;
        int ws = 0;
        rusage usage{};
        for (;;) {
            pid_t done = wait4(pid, &ws, WNOHANG, &usage);
            if (done == pid) {
                o.ended = true;
                break;
            }
            const Clock::time_point now = Clock::now();
            if (signal_after.count() > 0 && !sent && now - start >= signal_after) {
                kill(pid, SIGTERM);
                signalled = now;
                sent = true;
            }
            if (now - start >= limit || (sent && now - signalled >= limit)) {
                kill(pid, SIGKILL);
                wait4(pid, &ws, 0, &usage);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (sent)
            o.seconds_after_signal =
                std::chrono::duration<double>(Clock::now() - signalled).count();
        o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        o.user_seconds = static_cast<double>(usage.ru_utime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
        o.peak_kib = usage.ru_maxrss;
        return o;
    }

    std::string out() const {
        std::string text;
        dvx_test::read_file(work_.file("out.txt"), &text);
        return text;
    }

    // The main log (UTF-16LE) as text; its ASCII text is enough here.
    std::string log() const {
        std::string bytes, text;
        dvx_test::read_file(work_.file("dorvinax.log"), &bytes);
        for (char c : bytes)
            if (c != '\0') text.push_back(c);
        return text;
    }

    dvx_test::TempDir work_;
    std::string state_ = work_.file("state");
    dvx_test::TestHttpServer server_;
};

// Forty modules include one file of 6.8 MB unpacked (about 150 KB on the
// server). Parsed once per INCLUDE, their trees took gigabytes; counted
// once per INCLUDE, they were refused past the check's budget although the
// file is fetched and parsed once. Now the file is counted once, the run
// goes on to compare the modules, and it stays below 512 MB.
TEST_F(InfoBoundsTest, ManyIncludesOfOneLargeFileStayWithinMemory) {
    constexpr int kModules = 40;
    constexpr size_t kIncludeBytes = 6800000;
    const std::string packed = dvx_test::gzip("content\n", 1);
    std::string files;
    for (int i = 0; files.size() < kIncludeBytes - 200; ++i)
        files += file_element("f" + std::to_string(i) + ".dat", "content\n", packed) + "\n";
    const std::string include =
        dvx_test::info_document("<MODULE NAME=\"INC\">" + files + "</MODULE>\n");
    ASSERT_GT(include.size(), kIncludeBytes - 400);
    ASSERT_TRUE(server_.put_file("inc.info.gz", dvx_test::gzip(include, 9)));
    std::string body;
    for (int i = 0; i < kModules; ++i) {
        const std::string name = "M" + std::to_string(i);
        body += module_head(name, "1.0.0.0", name) + child("INCLUDE", "inc.upd") + "</MODULE>\n";
    }
    publish(body);

    Outcome o = run({"--check-if-update-available"}, std::chrono::seconds(300));
    ASSERT_TRUE(o.ended) << out();
    EXPECT_LT(o.peak_kib, kMemoryScale * 512 * 1024)
        << "peak resident size " << o.peak_kib << " KiB";
    // Every file of every module is missing: an update is available.
    EXPECT_EQ(o.status, 0) << out() << log();
    const std::string text = log();
    EXPECT_EQ(text.find("would take the documents of this run past"), std::string::npos) << text;
    size_t fetched = 0;
    for (const auto &r : server_.requests())
        if (r.target == "/inc.info.gz") ++fetched;
    EXPECT_EQ(fetched, 1u);
}

// The genuine large source the run's budget must let through: forty modules
// that include one information file of 50,000 FILE elements are loaded
// (the file fetched and parsed once, its module merged forty times) and
// compared, the whole run below 512 MiB: the budget of the parsed documents
// leaves this check its two million files, whose names the list of files
// to update shares, and the documents go before that list is copied out.
TEST_F(InfoBoundsTest, FortyIncludesOfFiftyThousandFilesAreLoaded) {
    constexpr int kModules = 40;
    constexpr int kFiles = 50000;
    const std::string packed = dvx_test::gzip("content\n", 1);
    std::string files;
    for (int i = 0; i < kFiles; ++i)
        files += file_element("f" + std::to_string(i) + ".dat", "content\n", packed) + "\n";
    ASSERT_TRUE(server_.put_file(
        "inc.info.gz",
        dvx_test::gzip(dvx_test::info_document("<MODULE NAME=\"INC\">" + files + "</MODULE>\n"),
                       9)));
    files.clear();
    files.shrink_to_fit();
    std::string body;
    for (int i = 0; i < kModules; ++i) {
        const std::string name = "M" + std::to_string(i);
        body += module_head(name, "1.0.0.0", name) + child("INCLUDE", "inc.upd") + "</MODULE>\n";
    }
    publish(body);

    Outcome o = run({"--check-if-update-available"}, std::chrono::seconds(300));
    ASSERT_TRUE(o.ended) << out();
    // Every file of every module is missing: an update is available.
    EXPECT_EQ(o.status, 0) << out() << log();
    const std::string text = log();
    EXPECT_EQ(text.find("would take the documents of this run past"), std::string::npos) << text;
    EXPECT_LT(o.peak_kib, kMemoryScale * 512 * 1024)
        << "peak resident size " << o.peak_kib << " KiB";
    size_t fetched = 0;
    for (const auto &r : server_.requests())
        if (r.target == "/inc.info.gz") ++fetched;
    EXPECT_EQ(fetched, 1u);
}

// Distinct included files each hold their tree: twelve files whose module
// carries 24 MiB of text, which the tree keeps, take the run past its
// budget; the first that would pass it is named and not loaded, and the run
// stays below 512 MiB. Files of comments, which the tree does not keep,
// cost only while they are parsed: five of 60 MB are all loaded.
TEST_F(InfoBoundsTest, DistinctIncludesPastTheBudgetAreRefused) {
    struct Row {
        const char *what;
        int files;
        std::string module_text;  // inside each included MODULE
        std::string after;        // after it
        bool refused;
    };
    const std::vector<Row> rows = {
        {"kept text", 12, "<NOTE>" + std::string(24u << 20, 't') + "</NOTE>", "", true},
        {"comments", 5, "", "<!--" + std::string(60u << 20, 'x') + "-->\n", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::string body;
        for (int i = 0; i < row.files; ++i) {
            const std::string name = "inc" + std::to_string(i);
            const std::string include = dvx_test::info_document(
                "<MODULE NAME=\"" + name + "\">" + child("VERSION", "1.0.0.0") + row.module_text +
                "</MODULE>\n" + row.after);
            ASSERT_TRUE(server_.put_file(name + ".info.gz", dvx_test::gzip(include, 1)));
            body += module_head("M" + std::to_string(i), "1.0.0.0", name) +
                    child("INCLUDE", name + ".upd") + "</MODULE>\n";
        }
        publish(body);

        Outcome o = run({"--check-if-update-available"}, std::chrono::seconds(300));
        ASSERT_TRUE(o.ended) << out();
        EXPECT_LT(o.peak_kib, kMemoryScale * 512 * 1024)
            << "peak resident size " << o.peak_kib << " KiB";
        const std::string text = log();
        const std::string past = "would take the documents of this run past the " +
                                 std::to_string(448ull << 20) + " bytes of memory they may use";
        if (!row.refused) {
            EXPECT_EQ(o.status, 1) << out() << text;
            EXPECT_EQ(text.find(past), std::string::npos) << text;
            continue;
        }
        EXPECT_EQ(o.status, 255) << out();
        const size_t at = text.find(past);
        ASSERT_NE(at, std::string::npos) << text;
        // Named, with the parse failure's message after it; an earlier file
        // was loaded.
        const size_t named = text.rfind("The information file inc", at);
        ASSERT_NE(named, std::string::npos);
        EXPECT_NE(text.substr(named, at - named), "The information file inc0.info.gz ");
        EXPECT_NE(text.find("Cannot parse the XML file", at), std::string::npos) << text;
    }
}

// Memory for any answer: documents a server can send that a parser
// without bounds turns into gigabytes, through the real program, each
// within 512 MiB. Sibling elements at the unpacked cap took 2.0 GB on the
// first run and, left in the module cache, 4.0 GB when the next run read
// that copy again; a document type's default attribute of 1 MiB, copied
// into 4,000 elements by a .gz of 1.4 KB, took 4 GB (or died by a signal
// when memory ran out). Now each is refused as a document that does not
// parse when its turn comes (a cached copy refused is an unusable one,
// which the run writes anew), and nothing is installed.
TEST_F(InfoBoundsTest, EveryAnswerStaysWithinMemory) {
    // Elements of one module up to the unpacked cap.
    const size_t cap = 64u << 20;
    auto siblings = [&](size_t room) {
        std::string many;
        many.reserve(room);
        while (many.size() + 4 <= room) many += "<a/>";
        return many;
    };
    struct Row {
        const char *what;
        // Publishes the information file and plants the cached module file;
        // the large texts are gone before the run.
        std::function<void(const std::string &cached)> set_up;
        int status;
        const char *refused;  // the file named by the parse failure's message
    };
    const std::vector<Row> rows = {
        {"siblings at the cap",
         [&](const std::string &) {
             publish_packed(
                 dvx_test::gzip(dvx_test::info_document(module_head("BIG", "1.0.0.0", "big") +
                                                        siblings(cap - 1024) + "</MODULE>\n"),
                                1));
         },
         255, "product.info"},
        {"siblings at the cap in the cached copy",
         [&](const std::string &cached) {
             ASSERT_TRUE(
                 dvx_test::write_file(cached, "<MODULE NAME=\"BIG\"><VERSION value=\"1.0.0.0\"/>" +
                                                  siblings(cap - 128) + "</MODULE>"));
             publish(module_head("BIG", "2.0.0.0", "big") + "</MODULE>\n");
         },
         1, "module-big.info"},
        {"default attribute of the document type",
         [&](const std::string &) {
             std::string elements;
             for (int i = 0; i < 4000; ++i) elements += "<a/>";
             const std::string head =
                 "<?xml version=\"1.0\"?>\n<!DOCTYPE UPDATE [<!ATTLIST a x CDATA \"" +
                 std::string(1u << 20, 'v') + "\">]>\n<UPDATE>\n" +
                 module_head("BIG", "1.0.0.0", "big") + elements + "</MODULE>\n";
             const std::string packed =
                 dvx_test::gzip(head + "<CHECKSUM type=\"INFO\" algorithm=\"SHA256\" value=\"" +
                                    dvx_test::hex_digest(head, EVP_sha256()) + "\"/>\n</UPDATE>\n",
                                9);
             ASSERT_LT(packed.size(), 1500u);
             publish_packed(packed);
         },
         255, "product.info"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(state_ + "/cache");
        ASSERT_TRUE(dvx_test::make_dirs(state_ + "/cache"));
        const std::string cached = state_ + "/cache/module-big.info";
        row.set_up(cached);

        Outcome o = run({}, std::chrono::seconds(300));
        ASSERT_TRUE(o.ended) << out();
        EXPECT_LT(o.peak_kib, kMemoryScale * 512 * 1024)
            << "peak resident size " << o.peak_kib << " KiB";
        EXPECT_EQ(o.status, row.status) << out() << log();
        const std::string text = log();
        const size_t refused = text.find("Cannot parse the XML file");
        ASSERT_NE(refused, std::string::npos) << text;
        EXPECT_NE(text.find(row.refused, refused), std::string::npos) << text;
        // Nothing but the run's lock.
        for (const auto &e : fs::directory_iterator(work_.file("install")))
            EXPECT_EQ(e.path().filename(), "dorvinax.lock");
        std::string got;
        if (row.status == 255) {
            EXPECT_FALSE(fs::exists(cached));
        } else {
            // The refused copy was unusable: the run wrote the module anew.
            ASSERT_TRUE(dvx_test::read_file(cached, &got));
            EXPECT_NE(got.find("2.0.0.0"), std::string::npos);
            EXPECT_LT(got.size(), 4096u);
        }
    }
}

// A repeated include adds the records of its merge to the budget: a file
// of 200,000 FILE elements (1.4 MB) that 25 modules include is parsed once,
// but its merges would make five million elements. The module that would
// take the run past its budget gets the refusal, naming the file, and the
// run stays below 512 MiB.
TEST_F(InfoBoundsTest, RepeatedIncludesAreChargedForTheirMerges) {
    constexpr int kModules = 25;
    std::string files;
    for (int i = 0; i < 200000; ++i) files += "<FILE/>";
    ASSERT_TRUE(server_.put_file(
        "inc.info.gz",
        dvx_test::gzip(dvx_test::info_document("<MODULE NAME=\"INC\">" + files + "</MODULE>\n"),
                       9)));
    std::string body;
    for (int i = 0; i < kModules; ++i) {
        const std::string name = "M" + std::to_string(i);
        body += module_head(name, "1.0.0.0", name) + child("INCLUDE", "inc.upd") + "</MODULE>\n";
    }
    publish(body);

    Outcome o = run({"--check-if-update-available"}, std::chrono::seconds(300));
    ASSERT_TRUE(o.ended) << out();
    EXPECT_EQ(o.status, 255) << out();
    EXPECT_LT(o.peak_kib, kMemoryScale * 512 * 1024)
        << "peak resident size " << o.peak_kib << " KiB";
    const std::string text = log();
    EXPECT_NE(text.find("The information file inc.info.gz would take the documents of this run "
                        "past"),
              std::string::npos)
        << text;
    size_t fetched = 0;
    for (const auto &r : server_.requests())
        if (r.target == "/inc.info.gz") ++fetched;
    EXPECT_EQ(fetched, 1u);
}

// A server that writes one line per module: the checksum reader cuts lines
// into pieces of 1,023 bytes, and a FILE's CHECKSUM element that begins at
// byte 1,023 of its line began a piece and was taken for the file's
// checksum line, so the file was refused; one byte earlier it installed.
// Both install now.
TEST_F(InfoBoundsTest, ChecksumElementAtAPieceStartIsNoChecksumLine) {
    const std::string content = "payload\n";
    const std::string packed = dvx_test::gzip(content, 1);
    ASSERT_TRUE(server_.put_file("p/p.dat.gz", packed));
    for (size_t at : {1023u, 1022u}) {
        SCOPED_TRACE(at);
        fs::remove_all(work_.file("install"));
        ASSERT_TRUE(dvx_test::make_dirs(work_.file("install")));
        fs::remove_all(state_ + "/cache");
        ASSERT_TRUE(dvx_test::make_dirs(state_ + "/cache"));
        const std::string file = file_element("p.dat", content, packed);
        const size_t zip = file.find("<CHECKSUM type=\"ZIP\"");
        // The MODULE's note pads the line so that the ZIP record begins at
        // byte `at` of it.
        const size_t bare = module_head("P", "1.0.0.0", "p", " note=\"\"").size() + zip;
        ASSERT_LT(bare, at);
        const std::string line =
            module_head("P", "1.0.0.0", "p", " note=\"" + std::string(at - bare, 'n') + "\"") +
            file + "</MODULE>\n";
        ASSERT_EQ(line.find("<CHECKSUM type=\"ZIP\""), at);
        ASSERT_GT(line.size(), 1200u);
        publish(line);

        Outcome o = run({"--no-signature-check"}, std::chrono::seconds(120));
        ASSERT_TRUE(o.ended) << out();
        EXPECT_EQ(o.status, 0) << out() << log();
        std::string got;
        ASSERT_TRUE(dvx_test::read_file(work_.file("install/p/p.dat"), &got)) << log();
        EXPECT_EQ(got, content);
    }
}

// One included file serves several modules: each module installs the
// included FILE into its own directory, and each module's marks are its
// own, so a module whose file is current keeps it untouched.
TEST_F(InfoBoundsTest, FileIncludedByTwoModulesIsInstalledAndMarkedForEach) {
    const std::string content = "shared content\n";
    const std::string packed = dvx_test::gzip(content, 1);
    for (const char *dir : {"a", "b"})
        ASSERT_TRUE(server_.put_file(std::string(dir) + "/s.txt.gz", packed));
    // An attribute on the FILE: the marks the check adds join its list.
    ASSERT_TRUE(server_.put_file(
        "inc.info.gz", dvx_test::gzip(dvx_test::info_document(
                                          "<MODULE NAME=\"INC\">" +
                                          file_element("s.txt", content, packed, " kind=\"data\"") +
                                          "</MODULE>\n"),
                                      1)));
    publish(module_head("A", "1.0.0.0", "a") + child("INCLUDE", "inc.upd") + "</MODULE>\n" +
            module_head("B", "1.0.0.0", "b") + child("INCLUDE", "inc.upd") + "</MODULE>\n");

    Outcome first = run({"--no-signature-check"}, std::chrono::seconds(120));
    ASSERT_TRUE(first.ended) << out();
    ASSERT_EQ(first.status, 0) << out() << log();
    const std::string a = work_.file("install/a/s.txt"), b = work_.file("install/b/s.txt");
    std::string got;
    ASSERT_TRUE(dvx_test::read_file(a, &got));
    EXPECT_EQ(got, content);
    ASSERT_TRUE(dvx_test::read_file(b, &got));
    EXPECT_EQ(got, content);

    // B's file is damaged; A's is current and is not fetched again.
    ASSERT_TRUE(dvx_test::write_file(b, "damaged\n"));
    server_.clear_requests();
    Outcome second = run({"--no-signature-check"}, std::chrono::seconds(120));
    ASSERT_TRUE(second.ended) << out();
    ASSERT_EQ(second.status, 0) << out() << log();
    ASSERT_TRUE(dvx_test::read_file(b, &got));
    EXPECT_EQ(got, content);
    std::vector<std::string> fetched;
    for (const auto &r : server_.requests())
        if (r.target.find("s.txt") != std::string::npos) fetched.push_back(r.target);
    EXPECT_EQ(fetched, std::vector<std::string>{"/b/s.txt.gz"});
}

// A FILE an included file brings belongs to the module that includes it:
// a refusal names that module, not the MODULE the included file declares,
// which every module including the file would share.
TEST_F(InfoBoundsTest, IncludedFileIsReportedUnderTheIncludingModule) {
    const std::string content = "c\n";
    const std::string packed = dvx_test::gzip(content, 1);
    ASSERT_TRUE(server_.put_file(
        "inc.info.gz",
        dvx_test::gzip(dvx_test::info_document(
                           "<MODULE NAME=\"INCLUDED\">" +
                           file_element(std::string(300, 'n'), content, packed) + "</MODULE>\n"),
                       1)));
    publish(module_head("OUTER", "1.0.0.0", "outer") + child("INCLUDE", "inc.upd") + "</MODULE>\n");

    Outcome o = run({"--no-signature-check"}, std::chrono::seconds(120));
    ASSERT_TRUE(o.ended) << out();
    EXPECT_NE(o.status, 0) << out();
    const std::string text = log();
    EXPECT_NE(text.find("The module OUTER names a path that no file can have here"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("The module INCLUDED"), std::string::npos) << text;
}

// Long tokens in an information file and, in the next run against a newer
// version, in the cached module parts: four modules each carrying a 4 MB
// attribute value; one module whose text holds a character reference of 24
// MB (leading zeros); and a module start tag with 64,000 namespace
// declarations of distinct URIs. The tokenizer rescanned an unfinished
// token for every piece it was fed (4 KiB at a time from a cached file),
// and the tree builder looked each URI up in a list of all earlier ones:
// seconds to minutes of work. Fed in growing pieces, the runs take a
// fraction of that; a document with more namespace declarations than any
// information file needs is refused as one that does not parse. The bound
// on the processor time is several times what the runs take.
TEST_F(InfoBoundsTest, LongAttributeValuesInInformationFileAndCacheParseInLinearTime) {
    std::string declarations;
    for (int i = 0; i < 64000; ++i) {
        const std::string n = std::to_string(i);
        declarations += " xmlns:p" + n + "=\"urn:u" + n + "\"";
    }
    struct Row {
        const char *shape;
        int modules;
        std::string attributes;  // on each MODULE start tag
        std::string content;     // inside each MODULE
        bool refused;
    };
    const std::vector<Row> rows = {
        {"attribute value", 4, " note=\"" + std::string(4u << 20, 'n') + "\"", "", false},
        {"character reference in text", 1, "",
         "<NOTE>&#x" + std::string(24u << 20, '0') + "41;</NOTE>", false},
        {"namespace declarations", 1, declarations, "", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.shape);
        fs::remove_all(state_ + "/cache");
        ASSERT_TRUE(dvx_test::make_dirs(state_ + "/cache"));
        auto body = [&](const std::string &version) {
            std::string b;
            for (int i = 1; i <= row.modules; ++i) {
                const std::string name = "BIG" + std::to_string(i);
                b += module_head(name, version, "big" + std::to_string(i), row.attributes) +
                     row.content + "</MODULE>\n";
            }
            return b;
        };
        publish(body("1.0.0.0"));
        // Modules without files: nothing to install, up to date, and cached.
        Outcome first = run({"--check-if-update-available"}, std::chrono::seconds(60));
        ASSERT_TRUE(first.ended) << out();
        EXPECT_LT(first.user_seconds, 3.0);
        const std::string cached = state_ + "/cache/module-big1.info";
        std::string got;
        if (row.refused) {
            EXPECT_NE(first.status, 0) << out();
            EXPECT_NE(first.status, 1) << out();
            EXPECT_NE(log().find("Cannot parse the XML file"), std::string::npos) << log();
            EXPECT_FALSE(fs::exists(cached));
            continue;
        }
        ASSERT_EQ(first.status, 1) << out() << log();
        ASSERT_TRUE(dvx_test::read_file(cached, &got));
        EXPECT_NE(got.find("1.0.0.0"), std::string::npos);

        publish(body("2.0.0.0"));
        Outcome second = run({"--check-if-update-available"}, std::chrono::seconds(60));
        ASSERT_TRUE(second.ended) << out();
        EXPECT_EQ(second.status, 1) << out() << log();
        ASSERT_TRUE(dvx_test::read_file(cached, &got));
        EXPECT_NE(got.find("2.0.0.0"), std::string::npos);
        EXPECT_LT(second.user_seconds, 3.0);
    }
}

// Modules the check skips (a DESTINATION without a system condition) need
// no cached part: a completed run caches only the modules it compares, and
// the next run, finding none cached for the others, still does not fall
// back to comparing everything.
TEST_F(InfoBoundsTest, CompletedRunCachesOnlyTheModulesItCompares) {
    constexpr int kSkipped = 2000;
    std::string body = module_head("KEPT", "1.0.0.0", "kept") + "</MODULE>\n";
    for (int i = 0; i < kSkipped; ++i) {
        body += "<MODULE NAME=\"S" + std::to_string(i) +
                "\"><VERSION value=\"1.0.0.0\"/><DESTINATION value=\"%INSTALL_DIR%\"/></MODULE>\n";
    }
    publish(body);
    Outcome first = run({}, std::chrono::seconds(120));
    ASSERT_TRUE(first.ended) << out();
    EXPECT_EQ(first.status, 1) << out() << log();
    std::vector<std::string> cached;
    for (const auto &e : fs::directory_iterator(state_ + "/cache"))
        if (e.is_regular_file()) cached.push_back(e.path().filename().string());
    EXPECT_EQ(cached, std::vector<std::string>{"module-kept.info"});

    Outcome second = run({}, std::chrono::seconds(120));
    ASSERT_TRUE(second.ended) << out();
    EXPECT_EQ(second.status, 1) << out() << log();
    EXPECT_EQ(out().find("checking every file again"), std::string::npos) << out();
}

// A million modules, in two information files of half a million each (the
// most one file of such modules may hold unpacked), each compared: the
// module cache keeps a new part of every module until the run commits it.
// SIGTERM while it does ends the run within a few seconds, the time the
// test allows being several times what it takes; the run on its own would
// go on for far longer.
TEST_F(InfoBoundsTest, SigtermIntoAMillionModulesEndsPromptly) {
    constexpr int kFiles = 2;
    constexpr int kPerFile = 500000;
    std::string names;
    for (int f = 0; f < kFiles; ++f) {
        std::string body;
        body.reserve(kPerFile * 80);
        for (int i = 0; i < kPerFile; ++i) {
            body += "<MODULE NAME=\"M" + std::to_string(f * kPerFile + i) +
                    "\"><VERSION value=\"1.0.0.0\"/><DESTINATION "
                    "value=\"%INSTALL_DIR%;os=WINNTFAM\"/></MODULE>\n";
        }
        const std::string name = "part" + std::to_string(f) + ".info.gz";
        ASSERT_TRUE(server_.put_file(name, dvx_test::gzip(dvx_test::info_document(body), 1)));
        names += (f == 0 ? "" : ",") + name;
    }
    ASSERT_TRUE(server_.put_file(
        "product.idx", dvx_test::with_md5_line("PRODUCTINFO=" + names + "\nUPDATEROOT=/\n")));

    Outcome o = run({}, std::chrono::seconds(20), std::chrono::milliseconds(6000));
    EXPECT_TRUE(o.ended) << "still running " << o.seconds_after_signal << " s after the signal\n"
                         << out();
    EXPECT_GT(o.seconds_after_signal, 0.0) << "the run ended before the signal\n" << out();
    EXPECT_LT(o.seconds_after_signal, 10.0) << out();
    EXPECT_EQ(o.status, 255) << out();
}

}  // namespace
