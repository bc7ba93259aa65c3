// One release of an update source written from a list of modules.
#include "tests/support/module_source.h"

#include "tests/support/fixture_bytes.h"
#include "tests/support/tempdir.h"

namespace dvx_test {

namespace {

std::string child(const std::string &element, const std::string &value) {
    return "<" + element + " value=\"" + value + "\"/>";
}

}  // namespace

bool publish_modules(const std::string &base, const std::vector<SourceModule> &modules, int release,
                     const std::string &update_root, int level) {
    const std::string root = update_root == "/" ? "" : update_root.substr(1) + "/";
    std::string body;
    for (const SourceModule &m : modules) {
        body += "<MODULE NAME=\"" + m.name + "\">" + child("VERSION", "1.0.0.0") +
                child("DESTINATION", m.destination) + child("SOURCE", m.name);
        if (!m.pre.empty()) body += child("PRE", m.pre);
        if (!m.post.empty()) body += child("POST", m.post);
        if (!m.pretest.empty()) body += child("PRETEST", m.pretest);
        for (const SourceFile &f : m.files) {
            // Each file is written packed before its element is added, and the first failed write
            // returns false at once. Files already written stay on disk.
            std::string packed = gzip(f.content, level);
            if (!write_file(base + "/" + root + m.name + "/" + f.name + ".gz", packed))
                return false;
            body += file_element(f.name, packed, f.content,
                                 f.destination.empty() ? "" : child("DESTINATION", f.destination));
        }
        body += "</MODULE>";
    }
    // The information file, the index and the master file are written in that order. The && stops
    // at the first failed write.
    return write_file(base + "/p.info.gz", gzip(info_document(body), level)) &&
           write_file(base + "/product.idx",
                      with_md5_line("PRODUCTINFO=p.info.gz\nUPDATEROOT=" + update_root + "\n")) &&
           write_file(base + "/master.dat",
                      with_md5_line("release " + std::to_string(release) + "\n"));
}

}  // namespace dvx_test
