// Runs of the real updater with the preloaded library of
// tests/tools/syscall_shim, which records the calls that change files and
// can kill the updater before a chosen one.
#pragma once

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/update_run_support.h"

namespace dvx_run {

// One recorded call: "ROLE N CALL PATH[ -> PATH2]".
struct Call {
    char role = 0;
    long n = 0;
    std::string call, path, to;
};

inline std::vector<Call> read_calls(const fs::path &file) {
    std::vector<Call> calls;
    std::istringstream in(slurp(file));
    for (std::string line; std::getline(in, line);) {
        Call c;
        std::istringstream fields(line);
        fields >> c.role >> c.n >> c.call;
        std::string rest;
        std::getline(fields, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        size_t arrow = rest.find(" -> ");
        c.path = rest.substr(0, arrow);
        if (arrow != std::string::npos) c.to = rest.substr(arrow + 4);
        calls.push_back(c);
    }
    return calls;
}

inline std::string shown(const Call &c) {
    return std::string(1, c.role) + " " + std::to_string(c.n) + " " + c.call + " " + c.path +
           (c.to.empty() ? "" : " -> " + c.to);
}

class RecordedRunFixture : public UpdateRunFixture {
   protected:
    std::map<std::string, std::string> preload(std::map<std::string, std::string> env = {}) const {
        env["LD_PRELOAD"] = DVX_SYSCALL_SHIM_PATH;
        // Under AddressSanitizer the preloaded library comes before the
        // sanitizer's runtime, which the runtime refuses unless told.
        const char *asan = std::getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] =
            std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
            "verify_asan_link_order=0";
        return env;
    }

    // The whole state of the installation: its files, the work directory
    // (backups, journal, cache) and the local master copy.
    std::vector<std::string> state_dirs() const { return {"install", "work", "state"}; }

    // Keeps that state, to start each of many runs from it.
    // The lock file is emptied first, in the kept state and the present
    // one: an updater rewrites its record over the last run's and truncates
    // the file only when that one was longer, which depends on how many
    // digits the last process number had. From an empty file every run
    // makes the same calls in the same order.
    void snapshot() {
        const fs::path lock = root_ / "install" / "dorvinax.lock";
        if (fs::exists(lock)) fs::resize_file(lock, 0);
        fs::create_directories(root_ / "snap");
        for (const std::string &d : state_dirs())
            fs::copy(root_ / d, root_ / "snap" / d, fs::copy_options::recursive);
    }

    // Puts the kept state back, and forgets what the last run printed.
    void restore_snapshot() {
        for (const std::string &d : state_dirs()) {
            fs::remove_all(root_ / d);
            fs::copy(root_ / "snap" / d, root_ / d, fs::copy_options::recursive);
        }
        fs::remove(root_ / "run.out");
    }

    // A whole update from release 1 to 2, recorded.
    std::vector<Call> recorded_update() {
        fs::path record = root_ / "calls.txt";
        fs::remove(record);
        int status = run(preload({{"DVX_SHIM_RECORD", record.string()}}));
        EXPECT_EQ(status, 0) << slurp(root_ / "run.out");
        EXPECT_TRUE(exactly(2));
        return read_calls(record);
    }
};

}  // namespace dvx_run
