// One release of an update source written from a list of modules: their
// packed files, the information file, the index and the master file.
#pragma once

#include <string>
#include <vector>

namespace dvx_test {

// A file of a published module; destination, when not empty, is the FILE's
// own DESTINATION.
struct SourceFile {
    std::string name, content;
    std::string destination = "";
};

// A published module: VERSION 1.0.0.0, its DESTINATION, SOURCE its name,
// and its programs ("" for none).
struct SourceModule {
    std::string name, destination;
    std::vector<SourceFile> files;
    std::string pre = "", post = "", pretest = "";
};

// Writes one release of an update source below base: each module's files
// packed at level under <base>/<update root><module name>/, one
// information file p.info.gz, the index product.idx naming it with
// update_root, and master.dat saying release. False when a write fails.
bool publish_modules(const std::string &base, const std::vector<SourceModule> &modules, int release,
                     const std::string &update_root = "/", int level = 1);

}  // namespace dvx_test
