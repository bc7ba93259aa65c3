// Expansion of the directory placeholders and the user's variables, and the
// confinement of destinations.
#include "updater/updatelib/src/UpdatePlaceholders.h"

#include <cstring>
#include <string_view>

#include "foundation/helpers.h"
#include "foundation/namemap.h"
#include "updater/updatelib/src/UpdateReport.h"
#include "updater/updatelib/src/UpdateResults.h"
#include "updater/updatelib/src/UpdateSession.h"
#include "updater/updatelib/src/UpdateSession_int.h"

namespace {

// A module that has its own install path gets its pretest directory as that path joined with this
// subdirectory name.
constexpr char kPretestSubdir[] = "dorvinax_pretest";

// Any percent sign left means a placeholder or variable may still be unexpanded, so both expansion
// loops stop as soon as none remains.
bool has_percent(DynString text) {
    return dstr_find_char(text, 0, '%') != DSTR_NPOS;
}

// The directories a destination may start from, as written in it.
constexpr const char *kDirectoryPlaceholders[] = {
    "%INSTALL_DIR%", "%PRETEST_INSTALL_DIR%", "%TEMP_DIR%",   "%WINDIR%",
    "%SYSTEM32DIR%", "%COMMONAPPDATADIR%",    "%DRIVERSDIR%",
};

// Both kinds of slash count, since destinations may be written with either.
bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// A null buffer gives an empty view, so the prefix comparisons below never read through a null
// pointer.
std::string_view view_of(DynString s) {
    const char *p = dstr_cstr(s);
    return p != nullptr ? std::string_view(p, dstr_length(s)) : std::string_view();
}

// Whether rest, the part after the base directory, leads below it.
bool stays_below(std::string_view base, std::string_view rest) {
    // Without a base, nothing can be confined to it.
    if (base.empty()) return false;
    // The base must end at a component boundary. With base /opt/app, the rest "x/y" (from
    // /opt/appx/y) is refused. "/x", or any rest after a base ending in a separator, passes. An
    // empty rest, the base itself, also passes.
    if (!rest.empty() && !is_separator(base.back()) && !is_separator(rest.front())) return false;
    // Each component between separators is checked in turn; empty components from doubled or
    // trailing separators pass, and so does ".".
    while (!rest.empty()) {
        size_t cut = 0;
        while (cut < rest.size() && !is_separator(rest[cut])) ++cut;
        // Any ".." component refuses, even in a/../b, which would end up below the base; the check
        // works on the text and resolves nothing.
        if (rest.substr(0, cut) == "..") return false;
        // Skips the component and the separator after it; on the last component cut equals the
        // size, and the view becomes empty.
        rest.remove_prefix(cut < rest.size() ? cut + 1 : cut);
    }
    return true;
}

// Reports the text as written and returns the error, so callers can return this result directly.
int refuse_destination(UpdateSession *session, DynString written) {
    report_1(session_report_fn(session), REPORT_ERROR, UPD_ERR_UNSAFE_PATH, MSG_UNSAFE_PATH,
             session_report_context(session), dstr_cstr(written));
    return UPD_ERR_UNSAFE_PATH;
}

}  // namespace

// Works in two stages: literal replacement of the directory placeholders, then the configuration's
// variables through map_expand. The second stage runs only when the first leaves a percent sign
// behind.
int session_expand_placeholders(UpdateSession *session, DynString module_name, DynString *text,
                                uint8_t *unknown, DynString *unknown_name) {
    if (session == nullptr || session->config == nullptr || text == nullptr || *text == nullptr) {
        return UPD_ERR_ARGUMENT;
    }
    const UpdateConfig *config = session->config;

    DynString install_path = dstr_empty_block;
    bool has_install_path = false;
    // The install-path lookup uses the upper-cased module name as its key.
    if (!dstr_is_empty(module_name)) {
        DynString upper = dstr_copy(module_name);
        dstr_to_upper(&upper);
        NameValuePair *pair = nullptr;
        if (map_find(config->module_install_paths, upper, &pair) == 0) {
            dstr_assign_share(&install_path, pair->value);
            has_install_path = true;
        }
        dstr_release(&upper);
    }
    // An empty text, or one without a percent sign, returns 0 unchanged before any pretest path is
    // built.
    if (dstr_is_empty(*text) || !has_percent(*text)) {
        dstr_release(&install_path);
        return 0;
    }

    DynString pretest_path = dstr_empty_block;
    // With a module install path, e.g. /srv/mod, the pretest placeholder becomes /srv/mod plus the
    // pretest subdirectory. Without one, both placeholders take the configuration's own
    // directories.
    if (has_install_path) {
        dstr_assign_share(&pretest_path, install_path);
        path_append_cstr(&pretest_path, kPretestSubdir);
    }
    // PRETEST_INSTALL_DIR before INSTALL_DIR: the latter's text is part of
    // the former's.
    const struct {
        const char *name;
        DynString value;
    } placeholders[] = {
        {"%PRETEST_INSTALL_DIR%", has_install_path ? pretest_path : config->pretest_dir},
        {"%INSTALL_DIR%", has_install_path ? install_path : config->install_dir},
        {"%TEMP_DIR%", config->temp_dir},
        {"%WINDIR%", session->windows_dir},
        {"%SYSTEM32DIR%", session->system_dir},
        {"%COMMONAPPDATADIR%", session->common_appdata_dir},
        {"%DRIVERSDIR%", session->drivers_dir},
    };
    int status = 0;
    bool done = false;
    for (const auto &p : placeholders) {
        // An empty directory would leave a path from the root: the
        // placeholder stays, and the variables step names it as unknown.
        if (dstr_is_empty(p.value) || dstr_find_cstr(*text, 0, p.name) == DSTR_NPOS) continue;
        // A negative result is taken as an allocation failure and ends the loop.
        if (dstr_replace_bytes(text, p.name, std::strlen(p.name), dstr_cstr(p.value),
                               dstr_length(p.value), 1) < 0) {
            status = UPD_ERR_MEMORY;
            break;
        }
        // Once no percent sign is left, the variable stage is skipped.
        if (!has_percent(*text)) {
            done = true;
            break;
        }
    }
    dstr_release(&pretest_path);
    dstr_release(&install_path);
    if (status != 0 || done) return status;

    // Whatever percent references remain go to the configuration's variables; on failure *unknown
    // is set so the caller can tell an unresolved name from other errors.
    status = map_expand(config->variables, text, unknown_name);
    if (status != 0 && unknown != nullptr) *unknown = 1;
    return status;
}

// Confinement is checked twice. Before expansion, the written text must start with a known base.
// After expansion, the expanded text must still start with the expanded base and stay below it, so
// a variable that expands to "../x" is caught too.
int session_resolve_destination(UpdateSession *session, DynString module_name, DynString *text,
                                uint8_t *unknown, DynString *unknown_name) {
    if (session == nullptr || session->config == nullptr || text == nullptr || *text == nullptr) {
        return UPD_ERR_ARGUMENT;
    }
    std::string_view written = view_of(*text);
    DynString base = dstr_empty_block;
    bool placeholder = false;
    // A placeholder matches by prefix only; the placeholder text itself becomes the base and is
    // expanded later, alongside the destination.
    for (const char *name : kDirectoryPlaceholders) {
        if (written.substr(0, std::strlen(name)) == name) {
            dstr_assign_cstr(&base, name);
            placeholder = true;
            break;
        }
    }
    // A module install path written out, as the administrator gave it.
    NameValueMap *paths = session->config->module_install_paths;
    // Tried only when no placeholder matched; the first install path that prefixes the text and
    // leaves a confined remainder becomes the base.
    for (int i = 0; !placeholder && paths != nullptr && i < paths->nelts; ++i) {
        DynString value = APR_ARRAY_IDX(paths, i, NameValuePair).value;
        std::string_view v = view_of(value);
        if (!v.empty() && written.substr(0, v.size()) == v &&
            stays_below(v, written.substr(v.size()))) {
            dstr_assign_share(&base, value);
            break;
        }
    }
    DynString raw = dstr_empty_block;
    // raw holds the text as written, for the refusal message after *text has been expanded in
    // place.
    dstr_assign_share(&raw, *text);
    int status = 0;
    // No recognised base: refused before any expansion.
    if (dstr_is_empty(base)) {
        status = refuse_destination(session, raw);
    } else {
        // A placeholder base is expanded the same way as the text so the two can be compared; a
        // written install path is used as it stands.
        if (placeholder)
            status =
                session_expand_placeholders(session, module_name, &base, unknown, unknown_name);
        if (status == 0)
            status = session_expand_placeholders(session, module_name, text, unknown, unknown_name);
        if (status == 0) {
            std::string_view b = view_of(base);
            std::string_view e = view_of(*text);
            // Example: %INSTALL_DIR% expanding to /opt/m, with %INSTALL_DIR%/bin/%SUB% and
            // SUB=../../etc, gives /opt/m/bin/../../etc, which is refused for its ".." components.
            if (e.substr(0, b.size()) != b || !stays_below(b, e.substr(b.size())))
                status = refuse_destination(session, raw);
        }
    }
    dstr_release(&raw);
    dstr_release(&base);
    return status;
}
