// Test harness for the HTTP transport: a configuration with short timeouts,
// the collected reports, a progress counter, and a name resolver with fixed
// answers so that no test ever asks the system's DNS.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <apr_general.h>
#include <apr_network_io.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include "foundation/dstring.h"
#include "foundation/encoding.h"
#include "tests/support/tempdir.h"
#include "updater/updatelib/HttpTransport.h"
#include "updater/updatelib/HttpTransport_int.h"
#include "updateapi/UpdateConfig.h"
#include "updateapi/UpdateLib.h"

namespace http_test {

// Bytes that no server page could be mistaken for.
inline std::string random_bytes(size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char &c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

// The whole file, or "<missing>".
inline std::string file_text(const std::string &path) {
    return dvx_test::file_or_missing(path);
}

inline void ensure_library() {
    static const int status = upd_init();
    ASSERT_EQ(status, 0);
}

// One report as the host received it, arguments back in UTF-8.
struct Report {
    int32_t level = 0;
    int32_t code = 0;
    int32_t id = 0;
    std::vector<std::string> args;
};

// Answers for the resolver seam, per family. With the random seam fixed at 0
// every address goes to the front, so the resolver hands them out reversed
// and the transport tries them in the order given here.
struct FakeDns {
    std::map<std::string, std::vector<std::string>> v4;
    std::map<std::string, std::vector<std::string>> v6;
    std::vector<std::string> asked;  // "host/4" or "host/6"
};

inline FakeDns &fake_dns() {
    static FakeDns dns;
    return dns;
}

inline int fake_resolve(const char *host, int family, StrArray *out) {
    FakeDns &dns = fake_dns();
    bool v6 = family == APR_INET6;
    dns.asked.push_back(std::string(host) + (v6 ? "/6" : "/4"));
    auto &table = v6 ? dns.v6 : dns.v4;
    auto it = table.find(host);
    if (it == table.end()) return APR_EGENERAL;
    for (auto a = it->second.rbegin(); a != it->second.rend(); ++a) {
        DynString s = dstr_new_cstr(a->c_str());
        arr_push(out, s);
        dstr_release(&s);
    }
    return 0;
}

inline int zero_random() {
    return 0;
}

// Installs the fake resolver and the fixed address order for one scope.
class FakeDnsScope {
   public:
    FakeDnsScope() {
        fake_dns() = FakeDns{};
        previous_resolver_ = http_set_resolver(fake_resolve);
        previous_random_ = http_set_random(zero_random);
    }
    ~FakeDnsScope() {
        http_set_resolver(previous_resolver_);
        http_set_random(previous_random_);
        fake_dns() = FakeDns{};
    }
    FakeDns &dns() { return fake_dns(); }

   private:
    HttpResolveFn previous_resolver_;
    HttpRandomFn previous_random_;
};

class Harness {
   public:
    Harness() {
        ensure_library();
        apr_pool_create(&pool_, nullptr);
        session_config_init(&config);
        config.connect_timeout = 10;
        config.receive_timeout = 10;
        config.buffer_size = 16384;
        config.auth_type = 4;
        config.host_check = 1;
        config.cert_verify = 1;
        config.cert_verify_policy = 0;
        config.user_context = this;
    }
    ~Harness() {
        if (transport != nullptr) http_transport_destroy(&transport);
        dstr_release(&current_host);
        session_config_free(&config);
        apr_pool_destroy(pool_);
    }
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;

    static void set(DynString *field, const std::string &value) {
        dstr_assign_cstr(field, value.c_str());
    }

    int create(int32_t ip_mode = HTTP_IP_V4, bool with_progress = true) {
        return http_transport_create(&transport, &config, on_message,
                                     with_progress ? on_progress : nullptr, this, pool_, ip_mode,
                                     &current_host);
    }

    int download(const std::string &url, const std::string &destination, uint32_t flags = 0,
                 DownloadSizeInfo *size = nullptr) {
        DynString u = dstr_new_cstr(url.c_str());
        DynString d = dstr_new_cstr(destination.c_str());
        int status = http_download(transport, u, d, size, flags);
        dstr_release(&u);
        dstr_release(&d);
        return status;
    }

    int resolve(const std::string &host, const std::string &port,
                int32_t handle = HTTP_HANDLE_DOWNLOAD) {
        DynString h = dstr_new_cstr(host.c_str());
        DynString p = dstr_new_cstr(port.c_str());
        int status = http_set_resolve(transport, handle, h, p);
        dstr_release(&h);
        dstr_release(&p);
        return status;
    }

    // Reports with that id, in order.
    std::vector<Report> with_id(int32_t id) const {
        std::vector<Report> found;
        for (const Report &r : reports)
            if (r.id == id) found.push_back(r);
        return found;
    }
    std::vector<int32_t> ids() const {
        std::vector<int32_t> out;
        for (const Report &r : reports) out.push_back(r.id);
        return out;
    }
    // Every argument of every report, for leak checks.
    std::string all_text() const {
        std::string text;
        for (const Report &r : reports)
            for (const std::string &a : r.args) text += a + "\n";
        return text;
    }

    // The entries of the resolve list in force.
    std::vector<std::string> resolve_entries() const {
        std::vector<std::string> out;
        for (curl_slist *e = transport->resolve_list; e != nullptr; e = e->next)
            out.push_back(e->data);
        return out;
    }

    UpdateConfig config{};
    HttpTransport *transport = nullptr;
    DynString current_host = dstr_empty_block;
    std::vector<Report> reports;
    uint64_t progress_bytes = 0;
    int progress_calls = 0;
    int cancel_after_calls = 0;  // 0: never cancel

   private:
    static int32_t on_message(int32_t level, int32_t code, int32_t id, void *context,
                              const char16_t *const *args) {
        auto *self = static_cast<Harness *>(context);
        Report r;
        r.level = level;
        r.code = code;
        r.id = id;
        for (int i = 0; args != nullptr && args[i] != nullptr; ++i) {
            DynString s = dstr_empty_block;
            dstr_assign_wide(&s, args[i]);
            r.args.push_back(dstr_cstr(s));
            dstr_release(&s);
        }
        self->reports.push_back(r);
        return 0;
    }
    static int on_progress(uint64_t bytes, void *data) {
        auto *self = static_cast<Harness *>(data);
        self->progress_bytes += bytes;
        ++self->progress_calls;
        return self->cancel_after_calls != 0 && self->progress_calls >= self->cancel_after_calls;
    }

    apr_pool_t *pool_ = nullptr;
};

}  // namespace http_test
