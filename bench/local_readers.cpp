// Readers of local files on crafted input: the self-update settings file with
// one 80 MB line and no line feed, and a configuration file of 80 MB of
// comment lines. Both must read in linear time: the target is 20 MB/s, and
// a line without its end once took 38 s for 80 MB.
#include <unistd.h>

#include <apr_general.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/encoding.h"
#include "options/cfgfile.h"
#include "sys/codec.h"
#include "updateapi/UpdateLib.h"
#include "updater/updatelib/UpdateSelfUpdate.h"
#include "updater/updatelib/UpdateSession.h"

namespace {

// 80 MiB, that is 83,886,080 bytes; report divides by 1048576, so its rates are in MiB per second.
constexpr size_t kBytes = 80u << 20;
constexpr double kMinMegabytesPerSecond = 20.0;

int32_t on_message(int32_t, int32_t, int32_t, void *, const char16_t *const *) {
    return 0;
}
int32_t on_server(const char16_t *, uint8_t *) {
    return 0;
}
int32_t on_file(const FileProgress *, void *) {
    return 0;
}
int32_t on_output(const char *, int32_t, void *) {
    return 0;
}
// Every callback does nothing and returns 0; on_file fills three of the six slots.
const UpdateCallbacks kCallbacks = {on_message, on_server, on_file, on_file, on_file, on_output};

// The file is closed even when fwrite wrote too little, and false comes back if either the write
// or the close failed.
bool write_file(const std::string &path, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// For example, 80 MiB read in 2.0 s is 40 MB/s and passes, while 5.0 s is 16 MB/s and prints
// MISSED.
bool report(const char *what, double seconds) {
    double rate = kBytes / 1048576.0 / seconds;
    bool ok = rate >= kMinMegabytesPerSecond;
    std::printf("%-44s %6.2f s  %7.1f MB/s  (target >= %.0f MB/s) %s\n", what, seconds, rate,
                kMinMegabytesPerSecond, ok ? "ok" : "MISSED");
    return ok;
}

// A settings file whose only line after a good one never ends.
double time_settings(const std::string &path) {
    // The leading bytes are the UTF-16 little-endian byte order mark, and each ASCII character is
    // followed by a zero byte. The first line ends with CRLF; the second value never ends.
    std::string content = "\xFF\xFE";
    for (char c : std::string("UPDATED_FILE=first.dll\r\nUPDATED_FILE=")) {
        content.push_back(c);
        content.push_back('\0');
    }
    // kBytes is even, so the run of 'a' is whole units.
    content.resize(content.size() + kBytes, 'a');  // "aa" is one UTF-16 unit
    if (!write_file(path, content)) return -1;

    UpdateSettings settings;
    upd_settings_defaults(&settings);
    settings.flags |= UPD_SETTINGS_OWNS_STRINGS;
    // UTF-16 needs at most one unit per UTF-8 byte, so size()+1 holds the conversion and its
    // terminator; the string is then cut to the count returned.
    std::u16string wide(path.size() + 1, u'\0');
    wide.resize(sys_utf8_to_utf16(path.c_str(), SYS_NUL_TERMINATED, wide.data(), wide.size()));
    double elapsed = -1;
    UpdateSession *session = nullptr;
    if (upd_set_wide_string(&settings.selfupdate_settings_file, wide.c_str()) == 0 &&
        upd_session_create(&session, &kCallbacks, &settings) == 0) {
        auto start = std::chrono::steady_clock::now();
        selfupd_read_settings(session);
        elapsed = seconds_since(start);
        // Only the complete first line may yield an entry, so any count other than one turns a
        // fast but wrong read into a failure.
        if (arr_count(session->files_to_update) != 1) elapsed = -1;
        upd_session_destroy(&session);
    }
    upd_settings_free(&settings);
    return elapsed;
}

// A configuration file of comment lines only.
double time_config(const std::string &path) {
    // Each line is 100 bytes, so 838,860 whole lines fill 83,886,000 bytes and the last 80 bytes
    // become line feeds, giving exactly kBytes.
    std::string line = "# " + std::string(97, 'c') + "\n";
    std::string content;
    content.reserve(kBytes);
    while (content.size() + line.size() <= kBytes) content += line;
    content.resize(kBytes, '\n');
    if (!write_file(path, content)) return -1;

    ConfigFileParser parser;
    DynString p = dstr_new_cstr(path.c_str());
    double elapsed = -1;
    if (cfg_parser_init(&parser, p) == 0) {
        auto start = std::chrono::steady_clock::now();
        int rc = cfg_parser_parse(&parser);
        elapsed = rc == 0 ? seconds_since(start) : -1;
        cfg_parser_destroy(&parser);
    }
    dstr_release(&p);
    return elapsed;
}

}  // namespace

int main(int argc, char **argv) {
    const char *tmp = std::getenv("TMPDIR");
    // The base directory is argv[1], else TMPDIR when it is set and not empty, else /tmp.
    std::string base = argc > 1 ? argv[1] : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    std::string dir = base + "/bench_local_readers.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    if (upd_init() != 0) return 2;
    const std::string settings_path = dir + "/selfUpdateSettings.txt";
    const std::string config_path = dir + "/dorvinax.conf";
    double settings = time_settings(settings_path);
    // Each file is removed right after its reader, so only one 80 MB file is on disk at a time.
    unlink(settings_path.c_str());
    double config = time_config(config_path);
    unlink(config_path.c_str());
    rmdir(dir.c_str());
    upd_terminate();
    // A failed reader exits with 2 before any rate is printed, which leaves 1 for a missed target.
    if (settings < 0 || config < 0) {
        std::fprintf(stderr, "a reader failed on its input\n");
        return 2;
    }
    bool ok = report("self-update settings, 80 MB line without LF", settings);
    // report runs before && ok, so the configuration rate is printed even when the settings rate
    // missed.
    ok = report("configuration file, 80 MB of comment lines", config) && ok;
    return ok ? 0 : 1;
}
