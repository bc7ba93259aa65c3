// File helpers: unique temporary names, the program's own path, short files.
#include "foundation/holders.h"
#include "foundation/helpers.h"

#include <cerrno>
#include <memory>
#include <random>
#include <string>
#include <strings.h>

#include <apr_file_io.h>
#include <apr_time.h>
#include <sys/random.h>
#include <unistd.h>

#include "foundation/helpers_int.h"
#include "foundation/status.h"
#include "foundation/paths_int.h"

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kTemplateLen = 6;  // "XXXXXX"

using dvx::FileHolder;
using dvx::PoolHolder;

struct DirCloser {
    void operator()(apr_dir_t *d) const { apr_dir_close(d); }
};

PoolHolder make_pool(apr_pool_t *parent) {
    apr_pool_t *p = nullptr;
    if (apr_pool_create(&p, parent) != APR_SUCCESS) return nullptr;
    return PoolHolder(p);
}

// Reads up to max bytes (fewer only at the end of the file); the status of a
// failed read, APR_EOF counting as the end.
apr_status_t read_upto(apr_file_t *f, char *buf, size_t max, size_t *got) {
    *got = 0;
    while (*got < max) {
        apr_size_t n = max - *got;
        apr_status_t st = apr_file_read(f, buf + *got, &n);
        *got += n;
        if (st == APR_EOF) break;
        if (st != APR_SUCCESS) return st;
        if (n == 0) break;
    }
    return APR_SUCCESS;
}

// Non-blocking open, so that a named pipe in place of the file cannot hang the reader.
apr_status_t open_for_reading(DynString path, apr_pool_t *pool, FileHolder *out) {
    apr_file_t *f = nullptr;
    apr_status_t st =
        apr_file_open(&f, dstr_cstr(path), APR_FOPEN_READ | APR_FOPEN_BINARY | APR_FOPEN_NONBLOCK,
                      APR_FPROT_OS_DEFAULT, pool);
    if (st == APR_SUCCESS) out->reset(f);
    return st;
}

// From the kernel's generator: the runtime's std::random_device first asks
// the processor which generators it has, a trap to the hypervisor on a
// virtual machine that every run paid here.
unsigned random_seed() {
    unsigned seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed))
        return seed;
    return static_cast<unsigned>(apr_time_now()) ^ static_cast<unsigned>(getpid());
}

}  // namespace

int fs_unique_temp_name(DynString *dir, const char *prefix) {
    if (dir == nullptr || *dir == nullptr) return EINVAL;
    PoolHolder pool = make_pool(nullptr);
    int st = pool ? fs_unique_temp_name_pool(dir, prefix, pool.get()) : ENOMEM;
    if (st != 0) {
        std::string fallback(prefix != nullptr ? prefix : "");
        fallback.append(kTemplateLen, 'X');
        dstr_assign_view(dir, fallback);
    }
    return st;
}

int fs_unique_temp_name_pool(DynString *dir, const char *prefix, apr_pool_t *pool) {
    if (dir == nullptr || *dir == nullptr || dstr_is_empty(*dir) || prefix == nullptr)
        return EINVAL;
    PoolHolder sub = make_pool(pool);
    if (!sub) return ENOMEM;
    std::string_view pre(prefix);

    // A directory of this form left by an earlier run is taken again.
    apr_dir_t *raw = nullptr;
    if (apr_dir_open(&raw, dstr_cstr(*dir), sub.get()) == APR_SUCCESS) {
        std::unique_ptr<apr_dir_t, DirCloser> d(raw);
        apr_finfo_t finfo;
        for (;;) {
            apr_status_t st = apr_dir_read(&finfo, APR_FINFO_NAME | APR_FINFO_TYPE, d.get());
            if (st != APR_SUCCESS && st != APR_INCOMPLETE) break;
            const char *name = fs_finfo_name(&finfo);
            if (name == nullptr || !(finfo.valid & APR_FINFO_TYPE) || finfo.filetype != APR_DIR)
                continue;
            std::string_view n(name);
            if (n.size() == pre.size() + kTemplateLen &&
                strncasecmp(name, prefix, pre.size()) == 0) {
                path_append_cstr(dir, name);
                return 0;
            }
        }
    }

    // Names come from a generator of our own: reseeding the runtime's one
    // with the clock would repeat a taken name until the next second.
    std::mt19937 gen(random_seed());
    for (int attempt = 0; attempt < FS_TEMP_NAME_ATTEMPTS; ++attempt) {
        std::string name(pre);
        for (size_t i = 0; i < kTemplateLen; ++i)
            name.push_back(kAlphabet[gen() % (sizeof(kAlphabet) - 1)]);
        DynString candidate = dstr_copy(*dir);
        path_append_cstr(&candidate, name.c_str());
        if (fs_access(dstr_cstr(candidate), FS_ACCESS_EXISTS) != 0) {
            dstr_release(dir);
            *dir = candidate;
            return 0;
        }
        dstr_release(&candidate);
    }
    return EEXIST;
}

DynString fs_module_path(void) {
    // One read of the link into room that fits any usual path; asking for
    // the length first read it twice.
    std::string buf(256, '\0');
    size_t n = sys_module_path(buf.data(), buf.size());
    if (n >= buf.size()) {
        buf.assign(n + 1, '\0');
        size_t again = sys_module_path(buf.data(), buf.size());
        n = again < n ? again : n;
    }
    if (n == 0) return dstr_empty_block;
    buf.resize(n);
    DynString s = dstr_empty_block;
    dstr_assign_view(&s, buf);
    return s;
}

int fs_read_short_text_file(DynString path, DynString *out, apr_pool_t *pool) {
    if (out == nullptr || *out == nullptr) return EINVAL;
    if (dstr_is_empty(path) || fs_access(dstr_cstr(path), FS_ACCESS_EXISTS) != 0) return ENOENT;
    PoolHolder sub = make_pool(pool);
    if (!sub) return ENOMEM;
    FileHolder f;
    if (open_for_reading(path, sub.get(), &f) != APR_SUCCESS) return FND_ERR_NO_READ_PERMISSION;
    char buf[65];
    size_t got = 0;
    if (read_upto(f.get(), buf, sizeof buf, &got) != APR_SUCCESS) return EINVAL;
    if (got < 1 || got > 64) return EINVAL;
    for (size_t i = 0; i < got; ++i) {
        unsigned char c = static_cast<unsigned char>(buf[i]);
        if (c < 33 || c > 126) return EINVAL;
    }
    return dstr_assign_view(out, std::string_view(buf, got)) ? 0 : ENOMEM;
}

bool fs_read_file_head4(DynString path, DynString *out, apr_pool_t *pool) {
    if (out == nullptr || *out == nullptr || dstr_is_empty(path)) return false;
    PoolHolder sub = make_pool(pool);
    if (!sub) return false;
    FileHolder f;
    if (open_for_reading(path, sub.get(), &f) != APR_SUCCESS) return false;
    char buf[4];
    size_t got = 0;
    if (read_upto(f.get(), buf, sizeof buf, &got) != APR_SUCCESS || got == 0) return false;
    return dstr_append_bytes(out, buf, got);
}
