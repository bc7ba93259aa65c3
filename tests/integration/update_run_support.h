// The real updater against a real local update source: an installation of
// three modules (APP, the updater's own SELFUPDATE module, DATA), a source
// published in two versions, and runs of the built program in child
// processes with extra environment variables.
#pragma once

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tests/support/fixture_bytes.h"
#include "tests/support/tempdir.h"

extern char **environ;

namespace dvx_run {

namespace fs = std::filesystem;

using dvx_test::gzip;
using dvx_test::hex_digest;

inline std::string slurp(const fs::path &p) {
    return dvx_test::file_or_missing(p.string());
}

inline void spit(const fs::path &p, const std::string &bytes) {
    dvx_test::write_file(p.string(), bytes);
}

using dvx_test::with_md5_line;

inline std::string shown(const std::string &content) {
    if (content.size() <= 200) return content;
    return "sha256:" + hex_digest(content, EVP_sha256()) +
           (content.find("DVX-RELEASE-1") != std::string::npos ? " (release 1)" : "") +
           (content.find("DVX-RELEASE-2") != std::string::npos ? " (release 2)" : "");
}

inline std::string child(const std::string &element, const std::string &value) {
    return "<" + element + " value=\"" + value + "\"/>";
}

// The paths that match a shell pattern, sorted; none when nothing matches.
inline std::vector<std::string> matching(const fs::path &pattern) {
    std::vector<std::string> found;
    glob_t g{};
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) found.emplace_back(g.gl_pathv[i]);
    globfree(&g);
    return found;
}

// Runs a system tool (looked up in PATH) with its output discarded; its exit
// status, or -1 when it could not run.
inline int tool(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits (up to 30 s) until the loop device (loopN or /dev/loopN) has let go
// of its image after its file system was unmounted. A test that makes a
// mount namespace meanwhile (other tests run beside this one) holds a copy
// of the mount, and with it the file system: mounting the image again
// before the last copy is gone would give it a second live instance.
// Whether the device let go.
inline bool loop_released(const std::string &device) {
    const std::string name = device.substr(device.rfind('/') + 1);
    const fs::path backing = "/sys/block/" + name + "/loop/backing_file";
    for (int i = 0; i < 300 && fs::exists(backing); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !fs::exists(backing);
}

// One module of a published version: its files (path below the module's
// directory, content) and its programs.
struct SourceModule {
    std::string name, dir;  // dir: below the install directory ("" for the top)
    std::vector<std::pair<std::string, std::string>> files;
};

// The expected installation: relative path to content (large files by their
// digest, so that a failure message stays readable).
using Tree = std::map<std::string, std::string>;

// Files of the install directory that belong to no module.
inline bool infrastructure(const std::string &rel) {
    return rel == "dorvinax_msg.dxr" || rel == "dorvinax.lock" || rel == "dvx_modprog";
}

class UpdateRunFixture : public ::testing::Test {
   protected:
    void SetUp() override {
        // A parameterised test's name holds a slash.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char &c : name)
            if (c == '/') c = '_';
        root_ = fs::temp_directory_path() / ("dvx_run_" + std::to_string(getpid()) + "_" + name);
        fs::remove_all(root_);
        install_ = root_ / "install";
        fs::create_directories(install_);
        fs::create_directories(root_ / "work");
        // The test copy: it alone has the seams (crash points, lock wait).
        binary_ = slurp(DVX_TEST_PROGRAM_PATH);
        ASSERT_FALSE(binary_.empty());
        fs::copy_file(DVX_MESSAGE_CATALOGUE, install_ / "dorvinax_msg.dxr");
        fs::copy_file(DVX_MODPROG_PATH, install_ / "dvx_modprog");
        // The installed updater is the built one, marked as release 1.
        spit(install_ / "dorvinax", updater_bytes(1));
        fs::permissions(install_ / "dorvinax",
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        publish(1);
        publish(2);
        write_config(1);
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(root_);
    }

    // The updater of a release: the built program with a trailing mark (an
    // ELF file runs with bytes after its end).
    std::string updater_bytes(int release) const {
        return binary_ + "\nDVX-RELEASE-" + std::to_string(release) + "\n";
    }

    std::vector<SourceModule> modules(int release) const {
        std::string r = std::to_string(release);
        std::vector<SourceModule> mods = {
            {"APP",
             "app",
             {{"a.txt", "app a, release " + r + "\n"}, {"same.txt", "app same " + r}}},
            {"SELFUPDATE",
             "",
             {{"dorvinax",
               release == 2 && !new_updater_.empty() ? new_updater_ : updater_bytes(release)}}},
            {"DATA", "data", {{"d.txt", "data d, release " + r + "\n"}, {"same.txt", "data " + r}}},
        };
        for (const auto &file : data_extra_files_) mods[2].files.push_back(file);
        for (SourceModule &m : mods)
            if (auto added = release2_files_.find(m.name);
                release == 2 && added != release2_files_.end())
                m.files.insert(m.files.end(), added->second.begin(), added->second.end());
        if (selfupdate_last_) std::swap(mods[1], mods[2]);
        if (release == 2)
            mods.insert(mods.begin() + 1, extra_modules_.begin(), extra_modules_.end());
        return mods;
    }

    Tree expected(int release) const {
        Tree t;
        for (const SourceModule &m : modules(release))
            for (const auto &[name, content] : m.files)
                t[m.dir.empty() ? name : m.dir + "/" + name] = shown(content);
        return t;
    }

    // The module files of the installation, and whether anything else is in it.
    Tree installed(std::vector<std::string> *strays = nullptr, const fs::path &other = {}) const {
        Tree t;
        const fs::path dir = other.empty() ? install_ : other;
        for (const auto &e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file()) continue;
            std::string rel = fs::relative(e.path(), dir).string();
            if (infrastructure(rel)) continue;
            t[rel] = shown(slurp(e.path()));
        }
        if (strays != nullptr) {
            Tree want = expected(2);
            for (const auto &[rel, content] : t)
                if (want.count(rel) == 0) strays->push_back(rel);
        }
        return t;
    }

    bool exactly(int release) const { return installed() == expected(release); }

    fs::path source(int release) const { return root_ / ("source" + std::to_string(release)); }

    void publish(int release) {
        fs::path src = source(release);
        std::string r = std::to_string(release);
        std::string body;
        for (const SourceModule &m : modules(release)) {
            std::string dest = m.dir.empty() ? "%INSTALL_DIR%" : "%INSTALL_DIR%/" + m.dir;
            std::string source_dir = m.name == "SELFUPDATE" ? "self" : m.dir;
            if (auto other = module_sources_.find(m.name); other != module_sources_.end())
                source_dir = other->second;
            body += "<MODULE NAME=\"" + m.name + "\">" + child("VERSION", r + ".0.0.0") +
                    child("DESTINATION", dest + ";os=WINNTFAM") + child("SOURCE", source_dir);
            for (const char *phase : {"PRE", "POST", "UNPOST"}) {
                auto own = program_commands_.find(std::string(phase) + "-" + m.name);
                body += child(phase, own != program_commands_.end()
                                         ? own->second
                                         : std::string("dvx_modprog ") + phase + " " + m.name);
            }
            for (const auto &[name, content] : m.files) {
                std::string packed = gzip(content, Z_BEST_SPEED);
                spit(src / source_dir / (name + ".gz"), packed);
                body += dvx_test::file_element(name, packed, content, extra_file_elements_);
            }
            body += "</MODULE>";
        }
        spit(src / "product.info.gz", gzip(dvx_test::info_document(body), Z_BEST_SPEED));
        spit(src / "product.idx", with_md5_line("PRODUCTINFO=product.info.gz\nUPDATEROOT=/\n"));
        spit(src / "master.dat", with_md5_line("release " + r + "\n"));
    }

    fs::path config() const { return root_ / "dorvinax.conf"; }
    fs::path log() const { return root_ / "dorvinax.log"; }
    fs::path programs_log() const { return root_ / "programs.log"; }

    // The options of a plain run against the source of a release; another
    // installation has its own state and backups, and shares the rest.
    void write_config(int release, const fs::path &install = {}, const fs::path &conf_path = {},
                      const std::string &tag = "") {
        const fs::path dir = install.empty() ? install_ : install;
        std::string conf =
            "install-dir=" + dir.string() + "\n" + "internet-srvs=" + source(release).string() +
            "\n" + "master-file=master.dat\nproduct-file=product.idx\n" +
            "local-master-file=" + (root_ / ("state" + tag) / "master.dat").string() + "\n" +
            "temp-dir=" + (temp_dir_.empty() ? root_ / "work" : temp_dir_).string() + "\n" +
            "backup-dir=" +
            (backup_parent_.empty() ? root_ / ("work" + tag) : backup_parent_).string() + "\n" +
            "cache-dir=" + (root_ / ("work" + tag) / "cache").string() + "\n" +
            "log-file=" + log().string() + "\n" +
            // The updater's own file is an executable this test cannot sign.
            "no-signature-check\n" + extra_options_;
        spit(conf_path.empty() ? config() : conf_path, conf);
    }

    // Starts the installed updater (or the one of another installation, with
    // its configuration); the caller waits for it.
    pid_t start(const std::map<std::string, std::string> &extra_env = {},
                const fs::path &other_install = {}, const fs::path &other_config = {}) {
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            std::string name = entry.substr(0, entry.find('='));
            if (extra_env.count(name) == 0 && name.rfind("DORVINAX_TEST_", 0) != 0 &&
                name.rfind("DORVINAX_RUN_", 0) != 0 && name.rfind("DVX_MODPROG_", 0) != 0)
                env.push_back(entry);
        }
        env.push_back("DVX_MODPROG_LOG=" + programs_log().string());
        env.push_back("DORVINAX_SKIP_XVDF_MERGE=1");
        for (const auto &[name, value] : extra_env) env.push_back(name + "=" + value);
        std::vector<char *> envp;
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program =
            ((other_install.empty() ? install_ : other_install) / "dorvinax").string();
        std::string conf = "--config=" + (other_config.empty() ? config() : other_config).string();
        char *argv[] = {program.data(), conf.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string out = (root_ / "run.out").string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        const std::string err = (root_ / "run.err").string();
        if (stderr_apart_)
            posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0644);
        else
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
        return pid;
    }

    // Exit status as a shell sees it (128 + signal for a killed run).
    static int wait_for(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -2;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    int run(const std::map<std::string, std::string> &extra_env = {}) {
        return wait_for(start(extra_env));
    }

    std::vector<std::string> program_calls() const {
        std::vector<std::string> calls;
        std::istringstream in(slurp(programs_log()));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) calls.push_back(line);
        return calls;
    }

    // Starts a run whose program for tag ("PRE-APP") waits; returns once it
    // waits. release() lets it go on.
    pid_t start_blocked_run(const std::string &tag = "PRE-APP",
                            std::map<std::string, std::string> extra_env = {}) {
        extra_env["DVX_MODPROG_BLOCK"] = tag;
        extra_env["DVX_MODPROG_BLOCK_FILE"] = ready().string();
        pid_t pid = start(extra_env);
        for (int i = 0; i < 300 && !fs::exists(ready()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(fs::exists(ready())) << slurp(root_ / "run.out");
        return pid;
    }
    fs::path ready() const { return root_ / "blocked.pid"; }
    void release() { spit(ready().string() + ".go", "go"); }

    // A main log (UTF-16LE) as text; its ASCII text is enough here.
    std::string log_text(const fs::path &path = {}) const {
        std::string bytes = slurp(path.empty() ? log() : path), text;
        for (char c : bytes)
            if (c != '\0') text.push_back(c);
        return text;
    }

    // What the runs printed on stdout and stderr, appended (stderr apart
    // in err() with stderr_apart_).
    std::string out() const { return slurp(root_ / "run.out"); }
    std::string err() const { return slurp(root_ / "run.err"); }

    // Replaces one "name=value" line of the configuration (or adds it).
    void set_option(const std::string &name, const std::string &value) {
        std::istringstream in(slurp(config()));
        std::string edited;
        bool done = false;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(name + "=", 0) == 0) {
                line = name + "=" + value;
                done = true;
            }
            edited += line + "\n";
        }
        if (!done) edited += name + "=" + value + "\n";
        spit(config(), edited);
    }

    // Installs release 1 with two plain runs: updated, then up to date.
    void install_release_1() {
        write_config(1);
        ASSERT_EQ(run(), 0) << slurp(root_ / "run.out");
        ASSERT_TRUE(exactly(1));
        ASSERT_EQ(run(), 1) << slurp(root_ / "run.out");
        write_config(2);
        fs::remove(programs_log());
    }

    fs::path root_, install_;
    std::string binary_;
    // The updater's own module last instead of in the middle.
    bool selfupdate_last_ = false;
    // Option lines added to every configuration.
    std::string extra_options_;
    // Modules that release 2 adds after the first one (publish(2) again).
    std::vector<SourceModule> extra_modules_;
    // A module's directory on the server, where it is not its own dir.
    std::map<std::string, std::string> module_sources_;
    // Where the backup directory goes instead of the work directory.
    fs::path backup_parent_;
    // Files added to the DATA module of every published version.
    std::vector<std::pair<std::string, std::string>> data_extra_files_;
    // Files added to a module (by name) of release 2 (publish(2) again).
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> release2_files_;
    // A module program's command ("PRE-APP") instead of dvx_modprog's.
    std::map<std::string, std::string> program_commands_;
    // Elements added to every FILE of a published version.
    std::string extra_file_elements_;
    // The temporary directory when not the default one below the test's root.
    fs::path temp_dir_;
    // Release 2's program for the updater's own module instead of the built
    // updater (publish(2) again).
    std::string new_updater_;
    // Standard error goes to run.err instead of run.out.
    bool stderr_apart_ = false;
};

}  // namespace dvx_run
