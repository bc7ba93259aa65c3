// Path helpers over DynString: separators, joins, components, extensions,
// the rooted form of server-side names and their confinement to a base.
#include "foundation/helpers.h"

#include <cctype>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <apr_file_info.h>

#include "foundation/helpers_int.h"
#include "foundation/paths_int.h"
#include "foundation/holders.h"

namespace {

// Turns every separator of the other kind into sep. For any sep other than '\\' or '/', the text
// comes back unchanged.
std::string with_separators(std::string_view v, char sep) {
    std::string s(v);
    if (sep == '\\' || sep == '/') {
        char from = sep == '\\' ? '/' : '\\';
        for (char &c : s)
            if (c == from) c = sep;
    }
    return s;
}

// Removes only one trailing sep, so "a//" becomes "a/".
void drop_one_trailing(std::string &s, char sep) {
    if (!s.empty() && s.back() == sep) s.pop_back();
}

// A part that names the current directory, with or without one trailing separator.
bool is_dot_part(std::string_view v) {
    return v == ".\\" || v == "./" || v == ".";
}

// A letter followed by ':' such as "C:", with or without anything after it.
bool starts_with_drive(std::string_view v) {
    return v.size() >= 2 && std::isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':';
}

// Two leading separators and a name: a UNC share or a device path.
bool starts_with_unc(std::string_view v) {
    // Three or more leading separators are not counted here.
    return v.size() >= 3 && path_is_sep(v[0]) && path_is_sep(v[1]) && !path_is_sep(v[2]);
}

// Splits on both separators, dropping empty and "." components; ".." pops
// the previous component. False when ".." would climb above the start, or
// at any ".." when refuse_dotdot is set.
bool normalise(std::string_view v, std::vector<std::string_view> &parts, bool refuse_dotdot) {
    // The loop runs up to and including v.size(), so the last part is handled even when it is
    // empty. For example, "a/./b/../c/" gives [a, c], and an empty text gives no parts with true.
    size_t pos = 0;
    while (pos <= v.size()) {
        size_t end = pos;
        while (end < v.size() && !path_is_sep(v[end])) ++end;
        std::string_view part = v.substr(pos, end - pos);
        if (part == "..") {
            if (refuse_dotdot || parts.empty()) return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    return true;
}

}  // namespace

void path_set_separators(DynString *path, char sep) {
    // Any sep other than '\\' or '/' leaves the path as it is.
    if (path == nullptr || *path == nullptr || (sep != '\\' && sep != '/')) return;
    dstr_replace_char(path, sep == '\\' ? '/' : '\\', sep, 1);
}

// Both sides get native separators, and one trailing separator is removed from each. For example,
// with '/' native, "/tmp/" and "x/" give "/tmp/x", and "/tmp" with "/x" gives "/tmp/x" without a
// doubled separator.
void path_append(DynString *left, DynString right) {
    if (left == nullptr || *left == nullptr || dstr_is_empty(right)) return;
    std::string r = with_separators(dstr_view(right), PATH_NATIVE_SEP);
    if (dstr_is_empty(*left)) {
        dstr_assign_view(left, r);
        return;
    }
    std::string l = with_separators(dstr_view(*left), PATH_NATIVE_SEP);
    drop_one_trailing(l, PATH_NATIVE_SEP);
    if (r[0] != PATH_NATIVE_SEP) l.push_back(PATH_NATIVE_SEP);
    l.append(r);
    drop_one_trailing(l, PATH_NATIVE_SEP);
    dstr_assign_view(left, l);
}

// The text is wrapped in a temporary DynString that is released after the append.
void path_append_cstr(DynString *left, const char *right) {
    if (right == nullptr) return;
    DynString r = dstr_new_cstr(right);
    path_append(left, r);
    dstr_release(&r);
}

void path_join_with_sep(DynString *out, DynString base, DynString part1, DynString part2,
                        DynString part3, DynString suffix, char sep) {
    if (out == nullptr || *out == nullptr) return;
    std::string o;
    bool started = false;
    if (!dstr_is_empty(base)) {
        o = with_separators(dstr_view(base), sep);
        drop_one_trailing(o, sep);
        started = true;
    }
    // A "." part is skipped only for part1 and part2 and only once something precedes it; part3 is
    // joined even when it is ".".
    DynString parts[3] = {part1, part2, part3};
    for (int i = 0; i < 3; ++i) {
        std::string_view p = dstr_view(parts[i]);
        if (p.empty()) continue;
        if (started && i < 2 && is_dot_part(p)) continue;
        std::string conv = with_separators(p, sep);
        if (!started) {
            o = conv;
            started = true;
        } else {
            // Here conv is never empty, because empty parts were skipped above.
            if (conv[0] != sep) o.push_back(sep);
            o.append(conv);
        }
        drop_one_trailing(o, sep);
    }
    std::string_view sfx = dstr_view(suffix);
    if (!sfx.empty()) {
        // The suffix is appended raw, without a separator or conversion. For example, base "a",
        // part1 "b" and suffix ".txt" give "a/b.txt" with sep '/'.
        o.append(sfx);
        started = true;
    }
    // When every input is empty, out keeps its old content.
    if (started) dstr_assign_view(out, o);
}

void path_join(DynString *out, DynString base, DynString part1, DynString part2, DynString part3,
               DynString suffix) {
    char sep = url_prefix_length(dstr_view(base)) > 0 ? '/' : PATH_NATIVE_SEP;
    path_join_with_sep(out, base, part1, part2, part3, suffix, sep);
}

void path_last_component(DynString *out, DynString path, [[maybe_unused]] char sep) {
    if (out == nullptr || *out == nullptr) return;
    std::string_view v = dstr_view(path);
    // Both separators count whatever sep is. One trailing separator is ignored, so "a/b/" gives
    // "b", a text without a separator is returned whole, and "/" gives "".
    if (!v.empty() && path_is_sep(v.back())) v.remove_suffix(1);
    size_t last = v.find_last_of("\\/");
    dstr_assign_view(out, last == std::string_view::npos ? v : v.substr(last + 1));
}

void path_strip_last_component(DynString *path, [[maybe_unused]] char sep) {
    if (path == nullptr || *path == nullptr) return;
    std::string_view v = dstr_view(*path);
    // An empty path and a lone separator are left unchanged.
    if (v.empty() || (v.size() == 1 && path_is_sep(v[0]))) return;
    if (path_is_sep(v.back())) v.remove_suffix(1);
    size_t last = v.find_last_of("\\/");
    // With no separator, or only a leading one, nothing remains, so "a" and "/a" are released,
    // while "/a/b/" becomes "/a".
    if (last == std::string_view::npos || last == 0) {
        dstr_release(path);
        return;
    }
    dstr_assign_view(path, v.substr(0, last));
}

void path_strip_dir(DynString *path, char sep) {
    if (path == nullptr || *path == nullptr) return;
    std::string s = with_separators(dstr_view(*path), sep);
    size_t last = s.find_last_of("\\/");
    // Only the last component remains, so "a\\b/c" becomes "c".
    if (last != std::string::npos) s.erase(0, last + 1);
    dstr_assign_view(path, s);
}

void path_strip_ext(DynString *path) {
    if (path == nullptr || *path == nullptr) return;
    std::string_view v = dstr_view(*path);
    // The cut is at the last '.' anywhere in the text, together with everything after it.
    size_t dot = v.rfind('.');
    if (dot != std::string_view::npos) dstr_assign_view(path, v.substr(0, dot));
}

bool path_replace_ext(DynString *path, const char *ending) {
    if (path == nullptr || *path == nullptr || ending == nullptr) return false;
    path_strip_ext(path);
    // The ending carries its own dot. For example, "a.txt" with ".bak" gives "a.bak", and an empty
    // ending only strips the extension.
    if (*ending == '\0') return true;
    return dstr_append_cstr(path, ending);
}

DynString path_merge_with_root(DynString path, apr_pool_t *pool) {
    if (path == nullptr) return dstr_empty_block;
    std::string_view v = dstr_view(path);
    // Anything that names another root, or climbs with "..", whichever
    // separator it uses, would escape the directory the result is joined to.
    if (starts_with_drive(v) || starts_with_unc(v)) return dstr_empty_block;
    std::vector<std::string_view> parts;
    // The parts only check the path; any ".." component makes it refused here, before the merge
    // sees it.
    if (!normalise(v, parts, true)) return dstr_empty_block;
    std::string s = with_separators(v, '/');

    dvx::PoolHolder own;
    if (pool == nullptr) {
        apr_pool_t *p = nullptr;
        if (apr_pool_create(&p, nullptr) != APR_SUCCESS) return dstr_empty_block;
        own.reset(p);
        pool = p;
    }
    // The merged string lives in the pool, so it is copied into the DynString before own, if set,
    // destroys the pool on return.
    char *merged = nullptr;
    if (apr_filepath_merge(&merged, "/", s.c_str(), 0, pool) != APR_SUCCESS || merged == nullptr ||
        merged[0] != '/')
        return dstr_empty_block;
    return dstr_new_cstr(merged);
}

int path_confine(DynString *out, DynString base, DynString name, uint32_t flags) {
    if (out == nullptr || *out == nullptr) return EINVAL;
    std::string_view v = dstr_view(name);
    if (v.empty() || starts_with_drive(v) || starts_with_unc(v)) return EINVAL;
    if (path_is_sep(v[0]) && !(flags & PATH_CONFINE_ROOTED)) return EINVAL;
    std::vector<std::string_view> parts;
    // A name that reduces to no components, such as "/" or "./", is refused, and so is any ".."
    // component.
    if (!normalise(v, parts, true) || parts.empty()) return EINVAL;

    std::string o(dstr_view(base));
    if (!o.empty()) {
        while (o.size() > 1 && path_is_sep(o.back())) o.pop_back();
        if (!path_is_sep(o.back())) o.push_back(PATH_NATIVE_SEP);
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) o.push_back(PATH_NATIVE_SEP);
        o.append(parts[i]);
    }
    // A trailing separator on the name survives, so a directory name still reads as one.
    if (path_is_sep(v.back())) o.push_back(PATH_NATIVE_SEP);
    return dstr_assign_view(out, o) ? 0 : ENOMEM;
}

bool path_is_within(DynString path, DynString base) {
    std::string_view p = dstr_view(path), b = dstr_view(base);
    if (p.empty() || b.empty()) return false;
    // A rooted path is never within a relative base, or the reverse.
    if (path_is_sep(p[0]) != path_is_sep(b[0])) return false;
    std::vector<std::string_view> pp, bp;
    // Here ".." is allowed and pops a component, and a climb above the start gives false. For
    // example, "/a/b/../c" against "/a" compares [a, c] with [a] and gives true.
    if (!normalise(p, pp, false) || !normalise(b, bp, false)) return false;
    if (pp.size() < bp.size()) return false;
    // The comparison is by whole components and exact case, so "/ab" is not within "/a". A base
    // that normalises to no parts, such as "/", contains every path rooted the same way.
    for (size_t i = 0; i < bp.size(); ++i)
        if (pp[i] != bp[i]) return false;
    return true;
}
