// Scope holders for the implementation files: a DynString, a memory pool and
// an open APR file that release themselves, and a view of a string's text.
#ifndef DVX_FOUNDATION_HOLDERS_H
#define DVX_FOUNDATION_HOLDERS_H

#include <memory>
#include <string_view>

#include <apr_file_io.h>
#include <apr_pools.h>

#include "foundation/dstring.h"

namespace dvx {

// One reference to a string, dropped at the end of the scope.
struct Str {
    DynString s = dstr_empty_block;
    Str() = default;
    // Takes over the caller's reference.
    explicit Str(DynString taken) : s(taken) {}
    // A new string with every byte of the text.
    explicit Str(std::string_view text) { dstr_append_bytes(&s, text.data(), text.size()); }
    ~Str() { dstr_release(&s); }
    Str(const Str &) = delete;
    Str &operator=(const Str &) = delete;
    const char *c() const { return dstr_cstr(s); }
};

struct PoolDeleter {
    void operator()(apr_pool_t *p) const { apr_pool_destroy(p); }
};
using PoolHolder = std::unique_ptr<apr_pool_t, PoolDeleter>;

struct FileCloser {
    void operator()(apr_file_t *f) const { apr_file_close(f); }
};
using FileHolder = std::unique_ptr<apr_file_t, FileCloser>;

// The whole text of a string, NUL bytes included.
inline std::string_view view(DynString s) {
    return {dstr_cstr(s), dstr_length(s)};
}

}  // namespace dvx

#endif
