// Benchmark of the memory that parsed documents take. First, in this
// process, what the parser really takes per element, attribute, piece of
// text and byte for the shapes that cost the most, against what the budget
// charges for them (the charge must cover the peak of each). Then the real
// program against the in-tree HTTP server on 127.0.0.1, its peak resident
// size for the answers a server can send that cost the most memory: sibling
// elements at the unpacked cap (the first run, and the next run reading
// them again from the module cache), a document type's default attribute
// in a .gz of 1.4 KB, and forty modules that include one information file
// of 50,000 FILE elements (which must still be loaded). The goal for every
// run is 512 MiB.
//
// Usage: bench_xml_memory   (DVX_BENCH_KEEP=1 keeps the fixture)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <apr_general.h>
#include <apr_pools.h>

#include "bench/program_runs.h"
#include "foundation/xml.h"
#include "updater/updatelib/UpdateInfoFiles.h"

namespace {

using namespace dvx_bench;

constexpr long kGoalKib = 512 * 1024;

struct Shape {
    const char *name;
    std::string text;
    long records;  // elements, attributes or pieces of text
};

constexpr int kShapes = 8;

// One shape, made in the process that measures it.
Shape shape(int index) {
    constexpr int kCount = 1000000;
    std::string text = "<R>";
    auto repeat = [&](const std::function<std::string(int)> &item, int n) {
        for (int i = 0; i < n; ++i) text += item(i);
    };
    switch (index) {
        case 0:
            repeat([](int) { return std::string("<a/>"); }, kCount);
            return {"sibling elements", text + "</R>", kCount};
        case 1:
            repeat([](int i) { return "<N" + std::to_string(i) + "/>"; }, kCount);
            return {"elements of distinct names", text + "</R>", kCount};
        case 2:
            text += "<M";
            repeat([](int i) { return " a" + std::to_string(i) + "=\"\""; }, kCount);
            return {"attributes of distinct names", text + "/></R>", kCount};
        case 3:
            repeat([](int) { return std::string("\n"); }, kCount);
            return {"line ends in text", text + "</R>", kCount};
        case 4:
            repeat([](int) { return std::string("&#65;"); }, kCount);
            return {"references in text", text + "</R>", kCount};
        case 5:
            repeat([](int) { return "<a>" + std::string(4100, 'x') + "</a>"; }, 15000);
            return {"texts of 4,100 bytes", text + "</R>", 30000};
        case 6:
            return {"attribute value of 60 MiB",
                    "<R><M a=\"" + std::string(60u << 20, 'v') + "\"/></R>", 1};
        default:
            return {"element name of 60 MiB", "<R><N" + std::string(60u << 20, 'n') + "/></R>", 1};
    }
}

// In a process of its own, so that no earlier parse left its memory
// resident: parses one shape as the information files are (from memory)
// or as the cached files are (from a file), and prints what the tree keeps
// and the peak, against what the budget charged. False when the charge
// falls short.
bool measure(int index, bool from_file, const std::string &path) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const Shape s = shape(index);
        if (from_file && !write_file(path, s.text)) _exit(2);
        apr_pool_t *pool = nullptr;
        apr_pool_create(&pool, nullptr);
        XmlBudget budget;
        xml_budget_init(&budget, UINT64_MAX / 2);
        const long before = own_status_kib("VmRSS");
        reset_own_peak();
        apr_xml_doc *doc = from_file
                               ? xml_parse_file(path.c_str(), pool, &budget)
                               : xml_parse_markup(s.text.data(), s.text.size(), pool, &budget);
        const long kept = own_status_kib("VmRSS") - before;
        const long peak = own_status_kib("VmHWM") - before;
        const uint64_t charged = UINT64_MAX / 2 - budget.left;
        // While it parsed the charge also held the buffers and the parser's
        // copies of what it held at once (at most XML_TOKEN_COPIES times the
        // text); what the process keeps of those after the parse is memory
        // the next parse reuses.
        const uint64_t during = charged + XML_PARSE_BYTES + XML_TOKEN_COPIES * s.text.size();
        const bool ok = doc != nullptr &&
                        static_cast<uint64_t>(kept) * 1024 <= charged + XML_PARSE_BYTES &&
                        static_cast<uint64_t>(peak) * 1024 <= during;
        printf("  %-30s %-16s kept %10.1f, peak %10.1f, charged %10.1f  %s\n", s.name,
               from_file ? "cached file" : "information file", kept * 1024.0 / s.records,
               peak * 1024.0 / s.records, static_cast<double>(charged) / s.records,
               ok ? "ok" : "FAIL");
        fflush(stdout);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string child(const std::string &element, const std::string &value) {
    return "<" + element + " value=\"" + value + "\"/>";
}

std::string module_head(const std::string &name, const std::string &version) {
    return "<MODULE NAME=\"" + name + "\">" + child("VERSION", version) +
           child("DESTINATION", "%INSTALL_DIR%/" + name + ";os=WINNTFAM") + child("SOURCE", name);
}

std::string siblings(size_t room) {
    std::string many;
    many.reserve(room);
    while (many.size() + 4 <= room) many += "<a/>";
    return many;
}

// Runs the program to its end; its exit status (-1 when it did not run) and
// *peak_kib its peak resident size.
int peak_run(const std::vector<std::string> &args, long *peak_kib) {
    // The peak a child reports includes this process's at the time of its
    // start: start it afresh.
    reset_own_peak();
    pid_t pid = spawn_quiet(args);
    if (pid < 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return -1;
    *peak_kib = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Run {
    const char *name;
    std::function<bool(const std::string &source, const std::string &work)> set_up;
    int status;
};

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    apr_initialize();
    bool pass = true;
    char dir_template[] = "/tmp/dvx-bench-xmlmem-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return 2;
    const std::string dir = dir_template;

    printf("xml_memory: what the parser takes and what the budget charges, bytes per record\n");
    for (int i = 0; i < kShapes; ++i) {
        for (bool from_file : {false, true})
            pass = measure(i, from_file, dir + "/shape.xml") && pass;
    }
    printf("  budget of a run: %llu bytes\n", static_cast<unsigned long long>(INFO_RUN_XML_BUDGET));

    const std::string source = dir + "/source";
    const std::string work = dir + "/work";
    const std::string conf = dir + "/dorvinax.conf";
    HttpServer server;
    bool ok =
        mkdir(source.c_str(), 0700) == 0 && server.start(source) &&
        write_file(source + "/product.idx",
                   with_md5_line("PRODUCTINFO=product.info.gz\nUPDATEROOT=/\n")) &&
        write_file(conf, run_config(dir + "/install", server.url(""), work, dir + "/dorvinax.log"));
    if (!ok) {
        fprintf(stderr, "cannot set up the update source under %s\n", dir.c_str());
        return 2;
    }
    auto publish = [&](const std::string &body, int level) {
        return write_file(source + "/product.info.gz",
                          dvx_test::gzip(dvx_test::info_document(body), level));
    };
    const size_t cap = 64u << 20;
    const std::vector<Run> runs = {
        {"siblings at the unpacked cap, first run",
         [&](const std::string &, const std::string &) {
             return publish(module_head("BIG", "1.0.0.0") + siblings(cap - 1024) + "</MODULE>\n",
                            Z_BEST_SPEED);
         },
         255},
        {"siblings at the cap in the cached copy",
         [&](const std::string &, const std::string &w) {
             return mkdir((w + "/cache").c_str(), 0700) == 0 &&
                    write_file(w + "/cache/module-big.info",
                               "<MODULE NAME=\"BIG\"><VERSION value=\"1.0.0.0\"/>" +
                                   siblings(cap - 128) + "</MODULE>") &&
                    publish(module_head("BIG", "2.0.0.0") + "</MODULE>\n", Z_BEST_SPEED);
         },
         1},
        {"default attribute of a document type",
         [&](const std::string &, const std::string &) {
             std::string elements;
             for (int i = 0; i < 4000; ++i) elements += "<a/>";
             const std::string head =
                 "<?xml version=\"1.0\"?>\n<!DOCTYPE UPDATE [<!ATTLIST a x CDATA \"" +
                 std::string(1u << 20, 'v') + "\">]>\n<UPDATE>\n" + module_head("BIG", "1.0.0.0") +
                 elements + "</MODULE>\n";
             const std::string doc = head +
                                     "<CHECKSUM type=\"INFO\" algorithm=\"SHA256\" value=\"" +
                                     dvx_test::hex_digest(head, EVP_sha256()) + "\"/>\n</UPDATE>\n";
             return write_file(source + "/product.info.gz",
                               dvx_test::gzip(doc, Z_BEST_COMPRESSION));
         },
         255},
        {"40 modules including 50,000 FILEs",
         [&](const std::string &, const std::string &) {
             const std::string packed = dvx_test::gzip("content\n", 1);
             const std::string zip = dvx_test::hex_digest(packed, EVP_sha256());
             const std::string sum = dvx_test::hex_digest("content\n", EVP_sha256());
             std::string files;
             for (int i = 0; i < 50000; ++i) {
                 files += "<FILE>" + child("NAME", "f" + std::to_string(i) + ".dat") +
                          child("OS", "WINNTFAM") +
                          child("ZIPSIZE", std::to_string(packed.size())) +
                          "<CHECKSUM type=\"ZIP\" algorithm=\"SHA256\" value=\"" + zip + "\"/>" +
                          "<CHECKSUM type=\"FILE\" algorithm=\"SHA256\" value=\"" + sum +
                          "\"/></FILE>\n";
             }
             std::string body;
             for (int i = 0; i < 40; ++i) {
                 const std::string name = "M" + std::to_string(i);
                 body += module_head(name, "1.0.0.0") + child("INCLUDE", "inc.upd") + "</MODULE>\n";
             }
             return write_file(source + "/inc.info.gz",
                               dvx_test::gzip(dvx_test::info_document("<MODULE NAME=\"INC\">" +
                                                                      files + "</MODULE>\n"),
                                              Z_BEST_COMPRESSION)) &&
                    publish(body, Z_BEST_SPEED);
         },
         0},
    };
    printf(
        "  dorvinax over HTTP from %s on 127.0.0.1, --check-if-update-available,\n"
        "  peak resident size of the run (goal < %ld KiB):\n",
        HttpServer::kName, kGoalKib);
    for (const Run &r : runs) {
        remove_tree(work);
        remove_tree(dir + "/install");
        bool set = mkdir(work.c_str(), 0700) == 0 && mkdir((dir + "/install").c_str(), 0755) == 0 &&
                   r.set_up(source, work);
        long peak = 0;
        int status = set ? peak_run({program_path(), "--config=" + conf,
                                     "--check-if-update-available", "--skip-master-file"},
                                    &peak)
                         : -1;
        const bool good = status == r.status && peak < kGoalKib;
        pass = pass && good;
        printf("    %-42s %8ld KiB, exit %3d (expected %3d)  %s\n", r.name, peak, status, r.status,
               good ? "ok" : "FAIL");
    }
    printf("  %s\n", pass ? "PASS" : "FAIL");
    if (getenv("DVX_BENCH_KEEP") != nullptr) {
        fprintf(stderr, "fixture kept in %s\n", dir.c_str());
    } else {
        remove_tree(dir);
    }
    apr_terminate();
    return pass ? 0 : 1;
}
