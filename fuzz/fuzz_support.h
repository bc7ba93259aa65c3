// Shared pieces of the fuzz targets: one private working directory per
// process (removed at exit), files written from the input, an update
// session over throwaway settings for the readers that need one, and a
// silent option set over the program's tables for the option readers.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sys/codec.h"
#include "updateapi/UpdateLib.h"
#include "updater/updatelib/UpdateOptions.h"
#include "updater/updatelib/UpdateSession.h"

namespace dvx_fuzz {

// The process's working directory, made on first use; the process runs in
// it, so that relative names the readers meet stay inside.
inline const std::string &work_dir() {
    // Never destroyed: the exit handler that removes the directory runs
    // after the destructors of statics made before it was registered.
    static const std::string *dir = [] {
        auto *d =
            new std::string(std::filesystem::temp_directory_path().string() + "/dvx_fuzz.XXXXXX");
        if (mkdtemp(d->data()) == nullptr) std::abort();
        if (chdir(d->c_str()) != 0) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(work_dir(), ec);
        });
        return d;
    }();
    return *dir;
}

inline std::string path(const std::string &name) {
    return work_dir() + "/" + name;
}

inline bool write_file(const std::string &file, const void *data, size_t size) {
    FILE *f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

inline bool write_file(const std::string &file, const std::string &bytes) {
    return write_file(file, bytes.data(), bytes.size());
}

inline std::u16string wide(const std::string &utf8) {
    std::u16string w(utf8.size() + 1, u'\0');
    w.resize(sys_utf8_to_utf16(utf8.c_str(), SYS_NUL_TERMINATED, w.data(), w.size()));
    return w;
}

inline int32_t quiet_message(int32_t, int32_t, int32_t, void *, const char16_t *const *) {
    return 0;
}
inline int32_t quiet_server(const char16_t *, uint8_t *) {
    return 0;
}
inline int32_t quiet_file(const FileProgress *, void *) {
    return 0;
}
inline int32_t quiet_output(const char *, int32_t, void *) {
    return 0;
}
inline const UpdateCallbacks kQuietCallbacks = {quiet_message, quiet_server, quiet_file,
                                                quiet_file,    quiet_file,   quiet_output};

// Settings whose directories lie in the working directory; the caller sets
// what else it needs before creating a session.
class Settings {
   public:
    Settings() {
        if (upd_init() != 0) std::abort();
        upd_settings_defaults(&s);
        s.flags |= UPD_SETTINGS_OWNS_STRINGS;
        for (const char *d : {"install", "tmp", "cache", "backup"})
            std::filesystem::create_directories(path(d));
        set(&UpdateSettings::install_dir, path("install"));
        set(&UpdateSettings::temp_dir, path("tmp"));
        set(&UpdateSettings::cache_dir, path("cache"));
        set(&UpdateSettings::backup_dir, path("backup"));
    }
    ~Settings() { upd_settings_free(&s); }
    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;
    void set(char16_t *UpdateSettings::*field, const std::string &value) {
        if (upd_set_wide_string(&(s.*field), wide(value).c_str()) != 0) std::abort();
    }
    UpdateSettings s{};
};

// A session made for one input and destroyed after it.
class Session {
   public:
    explicit Session(Settings *settings) {
        if (upd_session_create(&session, &kQuietCallbacks, &settings->s) != 0) session = nullptr;
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session() {
        if (session != nullptr) upd_session_destroy(&session);
    }
    UpdateSession *session = nullptr;
};

inline int quiet_print(const char *, ...) {
    return 0;
}
inline const UpdateOptionPrinters kQuietPrinters = {quiet_print, quiet_print};
inline const uint8_t kNoLibraryTable = 0;

// An option set over the program's command-line and configuration-file
// tables, without the library's, made for one input and destroyed after it.
class Options {
   public:
    Options() {
        if (upd_options_create(&set, upd_command_line_options, upd_config_file_options,
                               &kQuietPrinters, &kNoLibraryTable) != 0)
            set = nullptr;
    }
    Options(const Options &) = delete;
    Options &operator=(const Options &) = delete;
    ~Options() {
        if (set != nullptr) upd_options_destroy(&set);
    }
    UpdateOptionSet *set = nullptr;
};

}  // namespace dvx_fuzz
