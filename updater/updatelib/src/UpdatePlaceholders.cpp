// Expansion of the directory placeholders and the user's variables.
#include "updater/updatelib/src/UpdatePlaceholders.h"

#include <cstring>

#include "foundation/helpers.h"
#include "foundation/namemap.h"
#include "updater/updatelib/src/UpdateResults.h"
#include "updater/updatelib/src/UpdateSession.h"

namespace {

constexpr char kPretestSubdir[] = "dorvinax_pretest";

bool has_percent(DynString text) {
    return dstr_find_char(text, 0, '%') != DSTR_NPOS;
}

}  // namespace

int session_expand_placeholders(UpdateSession *session, DynString module_name, DynString *text,
                                uint8_t *unknown, DynString *unknown_name) {
    if (session == nullptr || session->config == nullptr || text == nullptr || *text == nullptr) {
        return UPD_ERR_ARGUMENT;
    }
    const UpdateConfig *config = session->config;

    DynString install_path = dstr_empty_block;
    bool has_install_path = false;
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
    if (dstr_is_empty(*text) || !has_percent(*text)) {
        dstr_release(&install_path);
        return 0;
    }

    DynString pretest_path = dstr_empty_block;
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
        if (dstr_replace_bytes(text, p.name, std::strlen(p.name), dstr_cstr(p.value),
                               dstr_length(p.value), 1) < 0) {
            status = UPD_ERR_MEMORY;
            break;
        }
        if (!has_percent(*text)) {
            done = true;
            break;
        }
    }
    dstr_release(&pretest_path);
    dstr_release(&install_path);
    if (status != 0 || done) return status;

    status = map_expand(config->variables, text, unknown_name);
    if (status != 0 && unknown != nullptr) *unknown = 1;
    return status;
}
