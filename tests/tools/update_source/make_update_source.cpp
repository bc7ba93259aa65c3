// Writes a demo update source (one module of two text files), an empty
// installation directory and the configuration file of a run against them.
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <openssl/evp.h>

namespace {

namespace fs = std::filesystem;

bool digest_hex(const std::string &bytes, const EVP_MD *md, std::string *hex) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
              EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1 &&
              EVP_DigestFinal_ex(ctx, out, &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return false;
    static const char kHex[] = "0123456789abcdef";
    hex->clear();
    for (unsigned int i = 0; i < length; ++i) {
        hex->push_back(kHex[out[i] >> 4]);
        hex->push_back(kHex[out[i] & 15]);
    }
    return true;
}

std::string md5(const std::string &bytes) {
    std::string hex;
    if (!digest_hex(bytes, EVP_md5(), &hex)) throw std::runtime_error("MD5 failed");
    return hex;
}

std::string sha256(const std::string &bytes) {
    std::string hex;
    if (!digest_hex(bytes, EVP_sha256(), &hex)) throw std::runtime_error("SHA-256 failed");
    return hex;
}

// One gzip member, as the updater unpacks downloads and information files.
std::string gzip(const std::string &data) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

// Master files and indexes end with an MD5 line over every byte before it.
std::string with_md5_line(const std::string &content) {
    return content + "<" + md5(content) + ">\n";
}

std::string child(const std::string &element, const std::string &value) {
    return "<" + element + " value=\"" + value + "\"/>";
}

// A FILE the installation lacks, with its packed size and both checksums.
std::string file_entry(const std::string &name, const std::string &content,
                       const std::string &packed) {
    return "<FILE>" + child("NAME", name) + child("OS", "WINNTFAM") +
           child("ZIPSIZE", std::to_string(packed.size())) +
           "<CHECKSUM type=\"ZIP\" algorithm=\"SHA256\" value=\"" + sha256(packed) + "\"/>" +
           "<CHECKSUM type=\"FILE\" algorithm=\"SHA256\" value=\"" + sha256(content) + "\"/>" +
           "</FILE>";
}

// An information file closes after a SHA-256 line over every byte before it.
std::string info_xml(const std::string &body) {
    std::string head = "<?xml version=\"1.0\"?>\n<UPDATE>\n" + body + "\n";
    return head + "<CHECKSUM type=\"INFO\" algorithm=\"SHA256\" value=\"" + sha256(head) +
           "\"/>\n</UPDATE>\n";
}

void write(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void make(const fs::path &dir) {
    const fs::path source = dir / "source";
    const fs::path install = dir / "install";
    // A fresh demo each time, so that the first run always has work to do.
    fs::remove_all(source);
    fs::remove_all(install);
    fs::remove_all(dir / "work");
    fs::create_directories(install);
    for (const char *sub : {"tmp", "backup", "cache"}) fs::create_directories(dir / "work" / sub);

    const std::string files[][2] = {
        {"readme.txt", "dorvinax demo: this file came from the local update source.\n"},
        {"notes.txt", "A second file of the demo module.\nIt arrives packed and is unpacked.\n"},
    };
    std::string entries;
    for (const auto &f : files) {
        std::string packed = gzip(f[1]);
        write(source / "demo" / (f[0] + ".gz"), packed);
        entries += file_entry(f[0], f[1], packed);
    }
    std::string module = "<MODULE NAME=\"DEMO\">" + child("VERSION", "1.0.0.0") +
                         child("DESTINATION", "%INSTALL_DIR%;os=WINNTFAM") +
                         child("SOURCE", "demo") + entries + "</MODULE>";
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
    write(dir / "dorvinax.conf", conf);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    try {
        std::error_code ec;
        fs::path dir = fs::absolute(argv[1], ec);
        if (ec) throw std::runtime_error(ec.message());
        make(dir.lexically_normal());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "dvx_make_update_source: %s\n", e.what());
        return 1;
    }
    return 0;
}
