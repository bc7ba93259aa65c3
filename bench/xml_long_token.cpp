// Benchmark of XML documents made of one very long token: a 16 MiB
// attribute value, comment, processing instruction, element name or
// character reference in text, a tag with a million attributes and one with
// as many namespace declarations, parsed as the information files are (from
// memory, layout left out) and as cached module files are (from a file);
// then the real program against the in-tree HTTP server on 127.0.0.1, over
// an information file whose module carries a 16 MiB attribute: the run that
// loads it, and the next run, which parses the cached module file again.
//
// Usage: bench_xml_long_token [RUNS]   (default 3; DVX_BENCH_XML_MIB=N for a
// token of N MiB instead of 16)
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <apr_general.h>
#include <apr_pools.h>

#include "bench/program_runs.h"
#include "foundation/xml.h"

namespace {

using namespace dvx_bench;

// DVX_BENCH_XML_MIB sets another size, to see how the time grows with it.
const size_t kTokenBytes =
    (getenv("DVX_BENCH_XML_MIB") != nullptr ? strtoul(getenv("DVX_BENCH_XML_MIB"), nullptr, 10)
                                            : 16u)
    << 20;
// Linear parsing takes a fraction of a second for 16 MiB; fed in pieces of
// a fixed size, the tokenizer rescans the token for every piece and the
// same documents took from ten seconds to minutes.
constexpr double kTargetSeconds = 1.0;
constexpr double kLinearGrowthMax = 3.0;

struct Shape {
    const char *name;
    std::string document;
    // A million attributes are a million records of the tree, each a few
    // hash look-ups: no target for the time, but it must grow with the size
    // alone (the half-size document is timed too).
    bool many = false;
    // The parse refuses the document (a namespace declaration past the
    // bound): the time to say so is what is measured.
    bool refused = false;
};

std::vector<Shape> shapes(size_t bytes) {
    const std::string filler(bytes, 'x');
    std::string attributes;
    attributes.reserve(bytes + 32);
    for (int i = 0; attributes.size() < bytes; ++i)
        attributes += " a" + std::to_string(i) + "=\"\"";
    std::string declarations;
    declarations.reserve(bytes + 64);
    for (int i = 0; declarations.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        declarations += " xmlns:p" + n + "=\"u" + n + "\"";
    }
    return {
        {"attribute value", "<R><M a=\"" + filler + "\"/></R>"},
        {"comment", "<R><!--" + filler + "--></R>"},
        {"processing instruction", "<R><?pi " + filler + "?></R>"},
        {"element name", "<R><N" + filler + "/></R>"},
        {"reference in text", "<R><M>&#x" + std::string(bytes, '0') + "41;</M></R>"},
        {"many attributes", "<R><M" + attributes + "/></R>", true},
        {"namespace declarations", "<R><M" + declarations + "/></R>", true, true},
    };
}

double time_parse(const std::function<bool(apr_pool_t *)> &parse, bool *ok) {
    apr_pool_t *pool = nullptr;
    apr_pool_create(&pool, nullptr);
    double start = now_seconds();
    *ok = parse(pool);
    double elapsed = now_seconds() - start;
    apr_pool_destroy(pool);
    return elapsed;
}

// Median seconds of the two parses of one document over the runs; false
// when a parse did not give the outcome expected.
bool time_shape(const std::string &document, bool refused, const std::string &path, int runs,
                std::vector<double> *markup, std::vector<double> *file) {
    if (!write_file(path, document)) return false;
    bool ok = true;
    for (int i = 0; i < runs && ok; ++i) {
        markup->push_back(time_parse(
            [&](apr_pool_t *pool) {
                return (xml_parse_markup(document.data(), document.size(), pool) == nullptr) ==
                       refused;
            },
            &ok));
        if (ok) {
            file->push_back(time_parse(
                [&](apr_pool_t *pool) {
                    return (xml_parse_file(path.c_str(), pool) == nullptr) == refused;
                },
                &ok));
        }
    }
    return ok;
}

std::string child(const std::string &element, const std::string &value) {
    return "<" + element + " value=\"" + value + "\"/>";
}

// An information file of one module without files whose start tag carries
// the long attribute.
std::string information_file(const std::string &version) {
    std::string body = "<MODULE NAME=\"BIG\" note=\"" + std::string(kTokenBytes, 'n') + "\">" +
                       child("VERSION", version) +
                       child("DESTINATION", "%INSTALL_DIR%/big;os=WINNTFAM") +
                       child("SOURCE", "big") + "</MODULE>\n";
    return dvx_test::info_document(body);
}

bool publish(const std::string &source, const std::string &version) {
    return write_file(source + "/big.info.gz",
                      dvx_test::gzip(information_file(version), Z_BEST_SPEED));
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? static_cast<int>(strtol(argv[1], nullptr, 10)) : 3;
    if (runs < 1) runs = 3;
    signal(SIGPIPE, SIG_IGN);
    apr_initialize();
    bool pass = true;

    char dir_template[] = "/tmp/dvx-bench-xml-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return 2;
    const std::string dir = dir_template;

    printf("xml_long_token: one token of %zu MiB, %d runs, median [min .. max]\n",
           kTokenBytes >> 20, runs);
    const std::vector<Shape> halves = shapes(kTokenBytes / 2);
    const std::vector<Shape> all = shapes(kTokenBytes);
    for (size_t k = 0; k < all.size(); ++k) {
        const Shape &shape = all[k];
        const std::string path = dir + "/shape.xml";
        std::vector<double> markup, file;
        bool good = time_shape(shape.document, shape.refused, path, runs, &markup, &file);
        if (!shape.many) {
            good = good && median(markup) <= kTargetSeconds && median(file) <= kTargetSeconds;
            printf("  %-22s information file %s   cached file %s  %s\n", shape.name,
                   spread_ms(markup).c_str(), spread_ms(file).c_str(), good ? "ok" : "FAIL");
        } else {
            std::vector<double> half_markup, half_file;
            good = good && time_shape(halves[k].document, shape.refused, path, runs, &half_markup,
                                      &half_file);
            // Linear doubles the time with the size; a rescan per piece fed
            // would quadruple it. Caches make it somewhat more than double.
            // A refusal at the first piece takes microseconds whatever the
            // size: below a millisecond a ratio says nothing.
            constexpr double kFloor = 0.001;
            double growth =
                good ? std::max(median(markup), kFloor) / std::max(median(half_markup), kFloor) : 0;
            good = good && growth <= kLinearGrowthMax;
            printf("  %-22s information file %s   cached file %s\n", shape.name,
                   spread_ms(markup).c_str(), spread_ms(file).c_str());
            printf("  %-22s half the size: %s, growth x%.2f (target <= x%.1f)  %s\n", "",
                   spread_ms(half_markup).c_str(), growth, kLinearGrowthMax, good ? "ok" : "FAIL");
        }
        pass = pass && good;
    }

    const std::string source = dir + "/source";
    const std::string conf = dir + "/dorvinax.conf";
    HttpServer server;
    bool ok = mkdir(source.c_str(), 0700) == 0 && server.start(source) &&
              write_file(source + "/product.idx",
                         with_md5_line("PRODUCTINFO=big.info.gz\nUPDATEROOT=/\n")) &&
              write_file(conf, run_config(dir + "/install", server.url(""), dir + "/work",
                                          dir + "/dorvinax.log"));
    if (!ok) {
        fprintf(stderr, "cannot set up the update source under %s\n", dir.c_str());
        pass = false;
    }
    std::vector<double> load, reparse;
    const std::vector<std::string> check = {program_path(), "--config=" + conf,
                                            "--check-if-update-available", "--skip-master-file"};
    for (int i = 0; i < runs && ok; ++i) {
        // A fresh installation: the first run finds nothing cached, loads
        // the file (twice: the missing cached module asks for a full
        // comparison) and caches the module; the next run, against the next
        // version, parses that cached module file to learn its version.
        ok = timed_run({"rm", "-rf", dir + "/install", dir + "/work"}, 0) >= 0 &&
             mkdir((dir + "/install").c_str(), 0755) == 0 && publish(source, "1.0.0.0");
        double user = 0;
        // Nothing to install: up to date (1) once the module is cached.
        ok = ok && timed_run(check, 1, nullptr, nullptr, &user) > 0;
        load.push_back(user);
        ok = ok && publish(source, "2.0.0.0") && timed_run(check, 1, nullptr, nullptr, &user) > 0;
        reparse.push_back(user);
        if (!ok) fprintf(stderr, "a run failed (see %s/dorvinax.log)\n", dir.c_str());
    }
    if (ok) {
        printf("  dorvinax over HTTP from %s on 127.0.0.1, user cpu of the whole run:\n",
               HttpServer::kName);
        printf("    loading run (two parses) : %s (target <= %.0f ms)\n", spread_ms(load).c_str(),
               kTargetSeconds * 1000);
        printf("    next run (cache re-parse): %s (target <= %.0f ms)\n",
               spread_ms(reparse).c_str(), kTargetSeconds * 1000);
        pass = pass && median(load) <= kTargetSeconds && median(reparse) <= kTargetSeconds;
    } else {
        pass = false;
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
