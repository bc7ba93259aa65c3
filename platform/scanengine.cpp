// The scan-engine bridge: library checks, loading, the merge call and the
// closing of the engine handle.
#include "platform/scanengine.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <apr_dso.h>

#include "foundation/holders.h"
#include "foundation/encoding.h"
#include "platform/filesig/filesig.h"
#include "sys/fs.h"

namespace {

using dvx::PoolHolder;

struct WideDeleter {
    void operator()(char16_t *p) const { mem_free(p); }
};
using WideHolder = std::unique_ptr<char16_t, WideDeleter>;

// Unloads the library when the call is over, whatever happened.
struct DsoHolder {
    apr_dso_handle_t *dso = nullptr;
    ~DsoHolder() {
        if (dso != nullptr) apr_dso_unload(dso);
    }
};

// The directory with native separators and one trailing separator.
std::string directory_of(DynString dir) {
    std::string d(dstr_cstr(dir), dstr_length(dir));
    for (char &c : d)
        if (c == '\\') c = '/';
    if (d.back() != '/') d += '/';
    return d;
}

// The engine rewrites its own files, so it must be open for writing; a
// directory of that name cannot be.
bool writable(const std::string &path) {
    if (fs_access(path.c_str(), FS_ACCESS_WRITE) != 0) return false;
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

int to_wide(const std::string &text, WideHolder *out) {
    char16_t *w = nullptr;
    int rc = enc_utf8_to_wide(&w, text.c_str());
    if (rc != 0) return rc;
    out->reset(w);
    return 0;
}

// The program carries its own C++ runtime; an engine written in C++ needs
// the shared one. Loaded together with an engine, that runtime binds some of
// its own symbols to the engine's copies and, since it never unloads, keeps
// the engine loaded for good. Loaded first and on its own, it binds to
// nothing of the engine, as when the program itself shared it.
void load_shared_cxx_runtime() {
#if defined(DVX_STATIC_CXX_RUNTIME)
    static void *const runtime = dlopen("libstdc++.so.6", RTLD_NOW | RTLD_GLOBAL);
    (void)runtime;
#endif
}

}  // namespace

int engine_call(DynString engine_dir, DynString definition_dir, int32_t *engine_result,
                apr_pool_t *pool) {
    if (engine_result == nullptr || pool == nullptr || dstr_length(engine_dir) == 0 ||
        dstr_length(engine_dir) == DSTR_NPOS || dstr_length(definition_dir) == 0 ||
        dstr_length(definition_dir) == DSTR_NPOS)
        return ENGINE_ERR_ARGUMENT;

    std::string engine = directory_of(engine_dir);
    std::string definitions = directory_of(definition_dir);
    std::string library = engine + ENGINE_LIBRARY_NAME;

    if (fs_access(library.c_str(), FS_ACCESS_EXISTS) != 0) return ENGINE_ERR_MISSING;
    if (!writable(library)) return ENGINE_ERR_NOT_WRITABLE;

    FileSignatureStatus verdict = FILESIG_NOT_SIGNED;
    DynString library_path = dstr_new_cstr(library.c_str());
    filesig_file_status(library_path, &verdict);
    dstr_release(&library_path);
    if (verdict != FILESIG_VALID_SECONDARY && verdict != FILESIG_VALID) return ENGINE_ERR_SIGNATURE;

    apr_pool_t *raw = nullptr;
    apr_status_t st = apr_pool_create(&raw, pool);
    if (st != APR_SUCCESS) return st;
    PoolHolder scratch(raw);

    // Declared after the pool, so the library is unloaded before the pool goes.
    DsoHolder loaded;
    load_shared_cxx_runtime();
    st = apr_dso_load(&loaded.dso, library.c_str(), scratch.get());
    if (st != APR_SUCCESS) {
        loaded.dso = nullptr;  // nothing was loaded; the pool owns what was made
        return st;
    }
    apr_dso_handle_sym_t symbol = nullptr;
    st = apr_dso_sym(&symbol, loaded.dso, ENGINE_ENTRY_POINT);
    if (st != APR_SUCCESS) return st;
    auto proc = reinterpret_cast<EngineProcFn>(symbol);

    WideHolder wide_engine, wide_settings, wide_definitions;
    int rc = to_wide(engine, &wide_engine);
    if (rc == 0) rc = to_wide(ENGINE_SETTINGS_FILE, &wide_settings);
    if (rc == 0) rc = to_wide(definitions, &wide_definitions);
    if (rc != 0) return rc;

    EngineParams params{};
    params.value_00 = 8;
    params.value_04 = 11;
    params.value_28 = 1;
    params.engine_dir = wide_engine.get();
    params.settings_file = wide_settings.get();
    params.value_50 = 8;
    params.definition_dir = wide_definitions.get();

    void *handle = nullptr;
    *engine_result = proc(ENGINE_OP_MERGE, &params, 0, &handle);
    wide_engine.reset();
    wide_settings.reset();
    wide_definitions.reset();

    if (handle != nullptr) {
        int32_t closed = proc(ENGINE_OP_CLOSE, nullptr, 0, &handle);
        if (*engine_result == 0) *engine_result = closed;
    }
    return 0;
}
