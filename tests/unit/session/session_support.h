// Helpers of the session tests: a settings record that owns its strings, the
// host's callbacks recording what they see (and cancelling or skipping on
// request), a fixed random source, a name-lookup table and a pause recorder
// behind the session's seams.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <apr_network_io.h>
#include <gtest/gtest.h>

#include "tests/support/dstr.h"
#include "tests/support/library_scope.h"
#include "foundation/dstring.h"
#include "sys/codec.h"
#include "updater/updatelib/TransferDispatcher.h"
#include "updateapi/UpdateLib.h"
#include "updater/updatelib/UpdateSession.h"
#include "updater/updatelib/UpdateSession_int.h"

namespace session_test {

using dvx_test::Str;
using dvx_test::text;
using dvx_test::utf8;

struct Message {
    int32_t level = 0;
    int32_t code = 0;
    int32_t id = 0;
    void *context = nullptr;
    std::vector<std::string> args;
};

// A copy of the progress record as one callback saw it.
struct ProgressSeen {
    char which = 0;  // 'b' begin, 'p' progress, 'e' end
    std::string url;
    std::string local_path;
    uint64_t last_block = 0;
    uint64_t file_done = 0;
    uint64_t total_done = 0;
    uint64_t file_index = 0;
    uint8_t reused = 0;
    void *context = nullptr;
};

// What the host callbacks saw, and how they answer.
struct Host {
    std::vector<Message> messages;
    std::vector<std::string> servers;  // every server offered to on_server
    std::vector<ProgressSeen> progress;
    std::map<std::string, bool> skip;  // on_server sets the skip byte for these
    bool skip_all = false;
    int cancel_server_at = 0;  // 1-based call of on_server that answers non-zero
    char cancel_in = 0;        // 'b', 'p' or 'e': that file callback answers non-zero
    int cancel_at = 1;         // ... at its n-th call

    std::vector<Message> with_id(int32_t id) const {
        std::vector<Message> out;
        for (const Message &m : messages) {
            if (m.id == id) out.push_back(m);
        }
        return out;
    }
    size_t count(char which) const {
        size_t n = 0;
        for (const ProgressSeen &p : progress) n += p.which == which ? 1 : 0;
        return n;
    }
};

inline Host g_host;

inline int32_t on_message(int32_t level, int32_t code, int32_t id, void *context,
                          const char16_t *const *args) {
    Message m{level, code, id, context, {}};
    for (size_t i = 0; args[i] != nullptr; ++i) m.args.push_back(utf8(args[i]));
    g_host.messages.push_back(m);
    return 0;
}

inline int32_t on_server(const char16_t *server, uint8_t *skip) {
    std::string s = utf8(server);
    g_host.servers.push_back(s);
    if (g_host.cancel_server_at != 0 &&
        static_cast<int>(g_host.servers.size()) == g_host.cancel_server_at) {
        return -1;
    }
    if (g_host.skip_all || g_host.skip.count(s) != 0) *skip = 1;
    return 0;
}

inline int32_t file_event(char which, const FileProgress *p, void *context) {
    g_host.progress.push_back({which, utf8(p->url), utf8(p->local_path), p->last_block_bytes,
                               p->file_bytes_done, p->total_bytes_done, p->file_index, p->reused,
                               context});
    if (g_host.cancel_in == which && static_cast<int>(g_host.count(which)) == g_host.cancel_at) {
        return 1;
    }
    return 0;
}
inline int32_t on_begin(const FileProgress *p, void *c) {
    return file_event('b', p, c);
}
inline int32_t on_progress(const FileProgress *p, void *c) {
    return file_event('p', p, c);
}
inline int32_t on_end(const FileProgress *p, void *c) {
    return file_event('e', p, c);
}

inline const UpdateCallbacks kCallbacks = {
    .on_message = on_message,
    .on_server = on_server,
    .on_file_begin = on_begin,
    .on_file_progress = on_progress,
    .on_file_end = on_end,
    .on_output = nullptr,
};

// Only the message callback: the session runs without the host's veto and
// without file callbacks.
inline const UpdateCallbacks kMessagesOnly = {
    .on_message = on_message,
    .on_server = nullptr,
    .on_file_begin = nullptr,
    .on_file_progress = nullptr,
    .on_file_end = nullptr,
    .on_output = nullptr,
};

// A settings record with the library defaults that owns its strings.
struct Settings {
    UpdateSettings s{};
    int context = 0;
    Settings() {
        upd_settings_defaults(&s);
        s.flags |= UPD_SETTINGS_OWNS_STRINGS;
        s.user_context = &context;
    }
    ~Settings() { upd_settings_free(&s); }
    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;
    void set(char16_t *UpdateSettings::*field, const std::string &value) {
        std::u16string wide(value.size() * 2 + 1, u'\0');
        size_t n = sys_utf8_to_utf16(value.c_str(), SYS_NUL_TERMINATED, wide.data(), wide.size());
        wide.resize(n);
        ASSERT_EQ(upd_set_wide_string(&(s.*field), wide.c_str()), 0);
    }
};

using dvx_test::LibraryScope;

// Answers of the random source, used in turn and then from the start.
inline std::vector<int> g_random_values;
inline size_t g_random_next = 0;
inline int fixed_random() {
    if (g_random_values.empty()) return 0;
    int v = g_random_values[g_random_next % g_random_values.size()];
    ++g_random_next;
    return v;
}

// Numeric addresses per name and family; every lookup is recorded.
struct Dns {
    std::map<std::string, std::vector<std::string>> v4;
    std::map<std::string, std::vector<std::string>> v6;
    std::vector<std::pair<std::string, int>> lookups;  // name, 4 or 6
};
inline Dns g_dns;

inline apr_status_t fake_lookup(apr_sockaddr_t **out, const char *host, apr_int32_t family,
                                apr_pool_t *pool) {
    bool six = family == APR_INET6;
    g_dns.lookups.emplace_back(host, six ? 6 : 4);
    const auto &table = six ? g_dns.v6 : g_dns.v4;
    auto it = table.find(host);
    if (it == table.end() || it->second.empty()) return APR_EGENERAL;
    apr_sockaddr_t *head = nullptr;
    apr_sockaddr_t *tail = nullptr;
    for (const std::string &address : it->second) {
        apr_sockaddr_t *sa = nullptr;
        apr_status_t st = apr_sockaddr_info_get(&sa, address.c_str(), family, 0, 0, pool);
        if (st != APR_SUCCESS) return st;
        if (head == nullptr) {
            head = sa;
        } else {
            tail->next = sa;
        }
        tail = sa;
        while (tail->next != nullptr) tail = tail->next;
    }
    *out = head;
    return APR_SUCCESS;
}

inline std::vector<int32_t> g_pauses;
inline void record_pause(int32_t seconds) {
    g_pauses.push_back(seconds);
}

// Resets the recorders and installs the seams for one test; puts the real
// ones back when it goes.
class SeamScope {
   public:
    SeamScope() {
        g_host = Host{};
        g_dns = Dns{};
        g_random_values.clear();
        g_random_next = 0;
        g_pauses.clear();
        lookup_ = session_set_lookup_fn(fake_lookup);
        random_ = session_set_random_fn(fixed_random);
        sleep_ = session_set_sleep_fn(record_pause);
    }
    ~SeamScope() {
        session_set_lookup_fn(lookup_);
        session_set_random_fn(random_);
        session_set_sleep_fn(sleep_);
    }
    SeamScope(const SeamScope &) = delete;
    SeamScope &operator=(const SeamScope &) = delete;

   private:
    SessionLookupFn lookup_ = nullptr;
    SessionRandomFn random_ = nullptr;
    SessionSleepFn sleep_ = nullptr;
};

// Runs selections until one fails; returns the servers in order followed by
// "#<result>" of the failing one. The first selection takes the regular and
// peak-handling lists, the later ones go on with what is left, as the
// master-file step and its retries do.
inline std::vector<std::string> select_all(UpdateSession *s, const std::string &regular,
                                           const std::string &peak, int32_t choice,
                                           size_t limit = 20) {
    std::vector<std::string> out;
    Str list(regular);
    dstr_assign_cstr(&s->peak_list, peak.c_str());
    for (size_t i = 0; i < limit; ++i) {
        int status = session_select_server(s, &list.s, &s->peak_list, choice);
        if (status != 0) {
            out.push_back("#" + std::to_string(status));
            break;
        }
        out.push_back(text(s->selected_server));
    }
    return out;
}

}  // namespace session_test
