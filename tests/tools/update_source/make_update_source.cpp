// Writes a demo update source (one module of two text files, and any files
// named after the directory), an empty installation directory and the
// configuration file of a run against them.
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "tests/support/fixture_bytes.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Turns the hex digest into an exception when it comes back empty, so a failed hash stops the run
// instead of writing an empty checksum.
std::string md5(const std::string &bytes) {
    std::string hex = dvx_test::hex_digest(bytes, EVP_md5());
    if (hex.empty()) throw std::runtime_error("MD5 failed");
    return hex;
}

// Works like md5 with SHA-256; an empty result throws.
std::string sha256(const std::string &bytes) {
    std::string hex = dvx_test::hex_digest(bytes, EVP_sha256());
    if (hex.empty()) throw std::runtime_error("SHA-256 failed");
    return hex;
}

// One gzip member, as the updater unpacks downloads and information files.
std::string gzip(const std::string &data) {
    // Uses the highest compression level. An empty result counts as a failure, which main reports
    // with exit status 1.
    std::string packed = dvx_test::gzip(data, Z_BEST_COMPRESSION);
    if (packed.empty()) throw std::runtime_error("gzip failed");
    return packed;
}

// Master files and indexes end with an MD5 line over every byte before it.
std::string with_md5_line(const std::string &content) {
    // The checksum covers only the content, not the line that carries it. For "release 1\n" the
    // result is that text followed by "<", 32 hex digits, ">" and a newline.
    return content + "<" + md5(content) + ">\n";
}

// Builds a self-closing element whose only attribute is value; the value is inserted as it stands.
std::string child(const std::string &element, const std::string &value) {
    return "<" + element + " value=\"" + value + "\"/>";
}

// A FILE the installation lacks, with its packed size and both checksums.
std::string file_entry(const std::string &name, const std::string &content,
                       const std::string &packed) {
    // ZIPSIZE and the ZIP checksum describe the gzip bytes that sit on disk. The FILE checksum
    // describes the content after unpacking. Both come from the same strings the caller writes, so
    // they match the file.
    return "<FILE>" + child("NAME", name) + child("OS", "WINNTFAM") +
           child("ZIPSIZE", std::to_string(packed.size())) +
           "<CHECKSUM type=\"ZIP\" algorithm=\"SHA256\" value=\"" + sha256(packed) + "\"/>" +
           "<CHECKSUM type=\"FILE\" algorithm=\"SHA256\" value=\"" + sha256(content) + "\"/>" +
           "</FILE>";
}

// An information file closes after a SHA-256 line over every byte before it.
std::string info_xml(const std::string &body) {
    // The INFO checksum covers the XML declaration, the opening UPDATE line, the body and its
    // newline. The checksum line itself and the closing tag are not covered.
    std::string head = "<?xml version=\"1.0\"?>\n<UPDATE>\n" + body + "\n";
    return head + "<CHECKSUM type=\"INFO\" algorithm=\"SHA256\" value=\"" + sha256(head) +
           "\"/>\n</UPDATE>\n";
}

// A false return becomes an exception, so every failed write ends make() and reaches main's
// handler.
void write(const fs::path &path, const std::string &bytes) {
    if (!dvx_test::write_file(path.string(), bytes))
        throw std::runtime_error("cannot write " + path.string());
}

// Reads the whole file as bytes; failure throws.
std::string read(const fs::path &path) {
    std::string bytes;
    if (!dvx_test::read_file(path.string(), &bytes))
        throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

// dir arrives absolute and normalised from main. Earlier output is removed first. The packed
// files, information file, index, master file and configuration are then written in that order.
void make(const fs::path &dir, const std::vector<fs::path> &extra) {
    const fs::path source = dir / "source";
    const fs::path install = dir / "install";
    // A fresh demo each time, so that the first run always has work to do.
    fs::remove_all(source);
    fs::remove_all(install);
    fs::remove_all(dir / "work");
    fs::create_directories(install);
    // The configuration names these three directories as temp, backup and cache, so they must
    // exist before a run.
    for (const char *sub : {"tmp", "backup", "cache"}) fs::create_directories(dir / "work" / sub);

    // Each row is a name and its text content.
    const std::string files[][2] = {
        {"readme.txt", "dorvinax demo: this file came from the local update source.\n"},
        {"notes.txt", "A second file of the demo module.\nIt arrives packed and is unpacked.\n"},
    };
    std::string entries;
    // Packs once, so the bytes written to demo/NAME.gz are the same bytes that file_entry sizes
    // and hashes.
    auto add = [&](const std::string &name, const std::string &content) {
        std::string packed = gzip(content);
        write(source / "demo" / (name + ".gz"), packed);
        entries += file_entry(name, content, packed);
    };
    for (const auto &f : files) add(f[0], f[1]);
    // Each extra file is read as raw bytes and listed under its base name only.
    for (const fs::path &path : extra) add(path.filename().string(), read(path));
    // SOURCE "demo" is the subdirectory that holds the packed files.
    std::string module = "<MODULE NAME=\"DEMO\">" + child("VERSION", "1.0.0.0") +
                         child("DESTINATION", "%INSTALL_DIR%;os=WINNTFAM") +
                         child("SOURCE", "demo") + entries + "</MODULE>";
    // This name must match PRODUCTINFO in product.idx.
    write(source / "demo.info.gz", gzip(info_xml(module)));
    write(source / "product.idx", with_md5_line("PRODUCTINFO=demo.info.gz\nUPDATEROOT=/\n"));
    write(source / "master.dat", with_md5_line("dorvinax demo release 1\n"));

    // No "no-selfupdate": it marks a relaunched run, whose up-to-date status is 0, not 1.
    const std::string conf =
        "# Options of a demo run against the local update source.\n"
        "install-dir=" +
        install.string() +
        "\n"
        "internet-srvs=" +
        source.string() +
        "\n"
        "master-file=master.dat\n"
        "product-file=product.idx\n"
        "local-master-file=" +
        (install / "master.dat").string() +
        "\n"
        "temp-dir=" +
        (dir / "work" / "tmp").string() +
        "\n"
        "backup-dir=" +
        (dir / "work" / "backup").string() +
        "\n"
        "cache-dir=" +
        (dir / "work" / "cache").string() +
        "\n"
        "log-file=" +
        (dir / "dorvinax.log").string() + "\n";
    // Written last, after the source it points to is complete.
    write(dir / "dorvinax.conf", conf);
}

// Printed to stdout for --help and to stderr with exit status 2 for bad arguments.
const char kUsage[] =
    "usage: dvx_make_update_source DIRECTORY [FILE...]\n"
    "       dvx_make_update_source --help\n"
    "Writes a local update source of one module into DIRECTORY/source, an empty\n"
    "installation into DIRECTORY/install, work directories into DIRECTORY/work\n"
    "and the configuration of a run against them into DIRECTORY/dorvinax.conf;\n"
    "whatever an earlier call wrote there is replaced.\n"
    "The source: master.dat (a line and the MD5 line over it), product.idx (the\n"
    "index: PRODUCTINFO=demo.info.gz, UPDATEROOT=/, its MD5 line), demo.info.gz\n"
    "(the information file: MODULE DEMO, VERSION 1.0.0.0, DESTINATION\n"
    "%INSTALL_DIR%, SOURCE demo, one FILE per file with its packed size and the\n"
    "SHA-256 of the packed and of the unpacked file, and the SHA-256 line over\n"
    "the document) and demo/NAME.gz, each file packed with gzip.\n"
    "The module holds two text files and each FILE given, under its base name,\n"
    "as it is: sign a program or a script first (dvx_signer) to have it\n"
    "installed executable. Run the updater with\n"
    "  dorvinax --config=DIRECTORY/dorvinax.conf\n"
    "Exit status 0 when everything was written, 1 when something could not be,\n"
    "2 on bad arguments.\n";

}  // namespace

int main(int argc, char **argv) {
    // --help counts only when it is the single argument.
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Any other first argument that begins with a dash, including --help followed by more
    // arguments, is a bad argument.
    if (argc < 2 || argv[1][0] == '-') {
        std::fputs(kUsage, stderr);
        return 2;
    }
    try {
        std::error_code ec;
        // The error_code overload turns a failure into a runtime_error, which gives exit status 1
        // rather than an uncaught filesystem_error.
        fs::path dir = fs::absolute(argv[1], ec);
        if (ec) throw std::runtime_error(ec.message());
        // Everything after DIRECTORY is an extra file.
        std::vector<fs::path> extra(argv + 2, argv + argc);
        // lexically_normal removes "." and ".." components as text, without touching the file
        // system.
        make(dir.lexically_normal(), extra);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "dvx_make_update_source: %s\n", e.what());
        return 1;
    }
    return 0;
}
