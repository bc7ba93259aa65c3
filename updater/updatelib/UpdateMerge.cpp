// The definition merge: finds the engine and definition directories, calls
// the scan-engine bridge and turns its outcome into a library result.
#include "updater/updatelib/UpdateMerge.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "foundation/dstring.h"
#include "foundation/namemap.h"
#include "foundation/holders.h"
#include "platform/scanengine.h"
#include "updateapi/UpdateLib.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateSession.h"

namespace {

using dvx::Str;

// The engine answers 3 for a merge it has already done: a success.
constexpr int32_t kEngineNothingToDo = 3;

// The install path given for the module, else the install directory, with
// one trailing separator. An empty directory stays empty: with a separator
// added it would name the file-system root, and the bridge refuses it as it is.
void merge_directory(const UpdateConfig *config, const char *module, DynString *out) {
    Str name;
    name.s = dstr_new_cstr(module);
    NameValuePair *pair = nullptr;
    if (map_find(config->module_install_paths, name.s, &pair) == 0)
        dstr_assign_share(out, pair->value);
    else
        dstr_assign_share(out, config->install_dir);
    size_t length = dstr_length(*out);
    if (length == 0) return;
    char last = dstr_cstr(*out)[length - 1];
    if (last != '/' && last != '\\') dstr_append_cstr(out, "/");
}

}  // namespace

int session_merge_status(int bridge_status) {
    switch (bridge_status) {
        case 0:
            return UPD_OK;
        case ENOMEM:
            return UPD_ERR_MEMORY;
        case ENGINE_ERR_MISSING:
            return UPD_ERR_OPEN;
        case ENGINE_ERR_NOT_WRITABLE:
            return UPD_ERR_READ;
        default:
            return UPD_ERR_ARGUMENT;
    }
}

int upd_merge_definitions(UpdateSession *session) {
    // The bridge needs the portable runtime, which upd_terminate may have ended.
    if (!upd_is_initialized()) return UPD_ERR_NOT_INITIALIZED;
    if (session == nullptr || session->config == nullptr || session->callbacks == nullptr)
        return UPD_ERR_ARGUMENT;
    if (std::getenv(MERGE_SKIP_VARIABLE) != nullptr || session->mirror) return UPD_OK;

    ReportFn report = session->callbacks->on_message;
    void *context = session->config->user_context;
    report_0(report, REPORT_INFO, 0, MSG_MERGE_START, context);

    Str engine_dir;
    Str definition_dir;
    merge_directory(session->config, MERGE_ENGINE_MODULE, &engine_dir.s);
    merge_directory(session->config, MERGE_DEFINITION_MODULE, &definition_dir.s);

    int32_t engine_result = 0;
    int bridge = engine_call(engine_dir.s, definition_dir.s, &engine_result, session->object_pool);
    if (engine_result == kEngineNothingToDo) {
        report_1(report, REPORT_DEBUG, 0, MSG_MERGE_RESULT, context, "3");
        engine_result = 0;
    }
    if (bridge != 0 || engine_result != 0) {
        std::string shown = std::to_string(bridge != 0 ? bridge : engine_result);
        report_1(report, REPORT_WARNING, 0, MSG_MERGE_RESULT, context, shown.c_str());
    }
    if (bridge == ENGINE_ERR_MISSING) {
        // Log filters look for the status above; most installations have no
        // scan engine, and the bare "17" does not tell an administrator so.
        report_1(report, REPORT_WARNING, 0, MSG_MERGE_NO_ENGINE, context, dstr_cstr(engine_dir.s));
    }
    return session_merge_status(bridge);
}
