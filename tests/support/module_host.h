// The host of the module-phase tests (install, pretest, self-update): the
// library's callbacks recording each message and each program's output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sys/codec.h"
#include "tests/support/dstr.h"
#include "updateapi/UpdateLib.h"

namespace module_host {

struct Message {
    int32_t level = 0;
    int32_t code = 0;
    int32_t id = 0;
    std::vector<std::string> args;  // the first five
};
inline std::vector<Message> g_messages;
inline std::vector<std::string> g_output;  // one entry per output chunk, line ends cut

inline int32_t on_message(int32_t level, int32_t code, int32_t id, void *,
                          const char16_t *const *args) {
    Message m{level, code, id, {}};
    for (int i = 0; args != nullptr && args[i] != nullptr && i < 5; ++i)
        m.args.push_back(dvx_test::utf8(args[i]));
    g_messages.push_back(m);
    return 0;
}
inline int32_t on_server(const char16_t *, uint8_t *) {
    return 0;
}
inline int32_t on_file(const FileProgress *, void *) {
    return 0;
}
inline int32_t on_output(const char *text, int32_t type, void * /*user_context*/) {
    if (type != 0) return 0;
    std::string t(text);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    g_output.push_back(t);
    return 0;
}
inline const UpdateCallbacks kCallbacks = {on_message, on_server, on_file,
                                           on_file,    on_file,   on_output};

// code -1: any code.
inline bool has_message(int32_t id, int32_t code = -1) {
    for (const Message &m : g_messages)
        if (m.id == id && (code < 0 || m.code == code)) return true;
    return false;
}

// UTF-8 text as the UTF-16 the library takes.
inline std::u16string wide(const std::string &utf8) {
    std::u16string w(utf8.size() + 1, u'\0');
    w.resize(sys_utf8_to_utf16(utf8.c_str(), SYS_NUL_TERMINATED, w.data(), w.size()));
    return w;
}

}  // namespace module_host
