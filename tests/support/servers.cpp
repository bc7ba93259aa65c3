// Child-process fixtures for the in-tree test servers, their control files and request logs.
#include "tests/support/servers.h"

#include "tests/support/json_lines.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// posix_spawn is handed this environment, so each server inherits the test's own variables.
extern char **environ;

namespace dvx_test {

// The interpreter for every server script. script_argv adds -B, -E and -s, so no bytecode is
// written and neither PYTHON* variables nor the user site directory affect the script.
const char *const kTestPython = "/usr/bin/python3";

namespace {

// The error text is optional: callers that do not want it pass nullptr.
void set_error(std::string *error, std::string text) {
    if (error) *error = std::move(text);
}

// Joins the arguments with single spaces and no quoting, only for error messages.
std::string describe(const std::vector<std::string> &argv) {
    std::string text;
    for (const auto &a : argv) {
        if (!text.empty()) text += ' ';
        text += a;
    }
    return text;
}

// Case folds ASCII letters only, and other bytes must match exactly. "Content-Type" equals
// "content-type", but strings of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Replaces a control file in one step so that a server never reads half of it.
bool write_atomically(const std::string &path, const std::string &text) {
    // The temporary file sits next to path, so the rename stays in one directory and the file is
    // replaced in one step. A leftover .tmp file is overwritten on the next write.
    std::string tmp = path + ".tmp";
    return write_file(tmp, text) && rename(tmp.c_str(), path.c_str()) == 0;
}

template <typename Fn>
void for_each_log_line(const std::string &path, Fn fn) {
    // A log that is missing or cannot be read produces no calls. A last line without its newline
    // is skipped until the server finishes it.
    std::string content;
    if (read_file(path, &content)) json_for_each_line(content, fn);
}

bool make_work_dir(std::unique_ptr<TempDir> *work, std::string *error) {
    *work = std::make_unique<TempDir>("dvx-server-");
    if (!(*work)->ok()) {
        set_error(error, std::string("cannot make a work directory: ") + strerror(errno));
        return false;
    }
    return true;
}

// A non-empty given root is used as it is and own is left empty, so stop() never removes it.
// Otherwise a fresh directory is made, and own holds it.
bool choose_root(const std::string &given, std::unique_ptr<TempDir> *own, std::string *root,
                 std::string *error) {
    if (!given.empty()) {
        *root = given;
        return true;
    }
    *own = std::make_unique<TempDir>("dvx-root-");
    if (!(*own)->ok()) {
        set_error(error, std::string("cannot make a root directory: ") + strerror(errno));
        return false;
    }
    *root = (*own)->path();
    return true;
}

std::string host_port_of(const std::string &address, int port) {
    return url_host(address) + ":" + std::to_string(port);
}

std::string join_path(const std::string &dir, std::string_view relative) {
    // Always adds one slash, so a relative path that starts with "/" gives a double slash.
    std::string p = dir;
    p += '/';
    p += relative;
    return p;
}

// Writes only the fields that were set. Counts and times are written when above zero, but
// content_length, cut_after and stall_after are written from zero up, so cut(0) still reaches the
// script. Linked fields travel together: redirect with its status, trickle bytes with their
// interval, and stall with its duration.
std::string rule_json(const HttpRule &r) {
    JsonObject o;
    if (r.times > 0) o.add("times", r.times);
    if (r.delay_ms > 0) o.add("delay_ms", r.delay_ms);
    if (r.empty_reply) o.add("empty_reply", true);
    // The auth object is written only for a non-empty user, so a password or scheme alone is
    // dropped.
    if (!r.auth_user.empty()) {
        JsonObject auth;
        auth.add("user", r.auth_user).add("password", r.auth_password).add("scheme", r.auth_scheme);
        o.add_raw("auth", auth.text());
    }
    if (!r.redirect.empty())
        o.add("redirect", r.redirect).add("redirect_status", r.redirect_status);
    if (r.status > 0) o.add("status", r.status);
    // has_body separates an empty body, which is written as "", from no body, which is left out.
    if (r.has_body) o.add("body", r.body);
    if (!r.content_type.empty()) o.add("content_type", r.content_type);
    if (r.html) o.add("html", true);
    if (!r.headers.empty()) {
        std::string list;
        for (const auto &h : r.headers) {
            if (!list.empty()) list += ',';
            // Headers become an array of two-string arrays, which keeps their order and any
            // duplicate names. json_quote keeps arbitrary bytes intact.
            list += "[" + json_quote(h.first) + "," + json_quote(h.second) + "]";
        }
        o.add_raw("headers", "[" + list + "]");
    }
    if (r.content_length >= 0) o.add("content_length", r.content_length);
    if (r.cut_after >= 0) o.add("cut_after", r.cut_after);
    if (r.extra_bytes > 0) o.add("extra_bytes", r.extra_bytes);
    if (r.trickle_bytes > 0)
        o.add("trickle_bytes", r.trickle_bytes).add("trickle_interval_ms", r.trickle_interval_ms);
    if (r.stall_after >= 0) o.add("stall_after", r.stall_after).add("stall_ms", r.stall_ms);
    if (r.endless_bytes > 0) o.add("endless_bytes", r.endless_bytes);
    return o.text();
}

// These names are the keys of the "fail" object in the SMTP control file. A value outside the enum
// yields "".
const char *step_name(SmtpStep step) {
    switch (step) {
        case SmtpStep::Connect:
            return "CONNECT";
        case SmtpStep::Helo:
            return "HELO";
        case SmtpStep::Auth:
            return "AUTH";
        case SmtpStep::AuthUser:
            return "AUTH_USER";
        case SmtpStep::AuthPass:
            return "AUTH_PASS";
        case SmtpStep::Mail:
            return "MAIL";
        case SmtpStep::Rcpt:
            return "RCPT";
        case SmtpStep::Data:
            return "DATA";
        case SmtpStep::EndData:
            return "END_DATA";
        case SmtpStep::Quit:
            return "QUIT";
    }
    return "";
}

}  // namespace

// --- RecordedRequest -------------------------------------------------------

std::string RecordedRequest::header(std::string_view name) const {
    // Returns the value of the first header whose name matches without regard to case. An absent
    // header gives "", the same as an empty value, so has_header tells the two apart.
    for (const auto &h : headers)
        if (iequals(h.first, name)) return h.second;
    return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
    return header_count(name) > 0;
}

// Counts every header with the name, so repeated headers such as two Host lines give 2.
int RecordedRequest::header_count(std::string_view name) const {
    int n = 0;
    for (const auto &h : headers)
        if (iequals(h.first, name)) ++n;
    return n;
}

// Builds one request for each logged object that has a "method" member, in log order. Missing
// string members become "".
std::vector<RecordedRequest> read_request_log(const std::string &path) {
    std::vector<RecordedRequest> out;
    for_each_log_line(path, [&](const JsonValue &obj) {
        if (!obj.get("method")) return;  // TLS errors and such
        RecordedRequest r;
        r.method = obj.string_at("method");
        r.target = obj.string_at("target");
        r.version = obj.string_at("version");
        r.body = obj.string_at("body");
        const JsonValue *tls = obj.get("tls");
        // tls is true only when the member is the JSON boolean true. A string "true" or the number
        // 1 gives false.
        r.tls = tls && tls->is(JsonValue::Kind::Bool) && tls->boolean;
        r.sni = obj.string_at("sni");
        r.client_cert = obj.string_at("client_cert");
        if (const JsonValue *headers = obj.get("headers")) {
            for (const auto &pair : headers->items) {
                // A header is kept only as an array of exactly two strings. Malformed entries are
                // skipped, not taken as an error.
                if (pair.items.size() == 2 && pair.items[0].is(JsonValue::Kind::String) &&
                    pair.items[1].is(JsonValue::Kind::String))
                    r.headers.emplace_back(pair.items[0].text, pair.items[1].text);
            }
        }
        out.push_back(std::move(r));
    });
    return out;
}

// --- HttpRule --------------------------------------------------------------

HttpRule HttpRule::status_code(int code) {
    // Each factory starts from a default rule and sets only the fields of its one behaviour.
    // rule_json then writes just those fields, so the script keeps its defaults for everything
    // else.
    HttpRule r;
    r.status = code;
    return r;
}

// cut_after counts from zero, so cut(0) asks for a reply cut before any body byte.
HttpRule HttpRule::cut(long long after_bytes) {
    HttpRule r;
    r.cut_after = after_bytes;
    return r;
}

HttpRule HttpRule::overlong(long long extra) {
    HttpRule r;
    r.extra_bytes = extra;
    return r;
}

// Sets only the advertised length. The body served is left as it is.
HttpRule HttpRule::wrong_length(long long advertised) {
    HttpRule r;
    r.content_length = advertised;
    return r;
}

HttpRule HttpRule::trickle(int bytes, int interval_ms) {
    HttpRule r;
    r.trickle_bytes = bytes;
    r.trickle_interval_ms = interval_ms;
    return r;
}

HttpRule HttpRule::stall(long long after_bytes, int ms) {
    HttpRule r;
    r.stall_after = after_bytes;
    r.stall_ms = ms;
    return r;
}

HttpRule HttpRule::endless(long long bound_bytes) {
    HttpRule r;
    r.endless_bytes = bound_bytes;
    return r;
}

HttpRule HttpRule::delay(int ms) {
    HttpRule r;
    r.delay_ms = ms;
    return r;
}

HttpRule HttpRule::empty() {
    HttpRule r;
    r.empty_reply = true;
    return r;
}

HttpRule HttpRule::redirect_to(std::string location, int status) {
    HttpRule r;
    r.redirect = std::move(location);
    r.redirect_status = status;
    return r;
}

HttpRule HttpRule::html_page() {
    HttpRule r;
    r.html = true;
    return r;
}

// Sets has_body, so text("") still sends an empty body instead of the server's own.
HttpRule HttpRule::text(std::string body, std::string content_type) {
    HttpRule r;
    r.has_body = true;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

// An empty user makes the rule carry no auth at all, because rule_json checks auth_user.
HttpRule HttpRule::require_auth(std::string user, std::string password, std::string scheme) {
    HttpRule r;
    r.auth_user = std::move(user);
    r.auth_password = std::move(password);
    r.auth_scheme = std::move(scheme);
    return r;
}

// --- ServerProcess ---------------------------------------------------------

std::string url_host(const std::string &address) {
    // Any colon is taken to mean an IPv6 literal, which is bracketed for use in a URL or
    // host:port.
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

std::string test_server_script(std::string_view name) {
    // The scripts are run from the source tree, whose path is fixed when the tests are built.
    std::string p = DVX_SOURCE_DIR "/tests/servers/";
    p += name;
    return p;
}

// Kills and reaps any running child, so a server never outlives its fixture.
ServerProcess::~ServerProcess() {
    stop();
}

bool ServerProcess::start(const std::vector<std::string> &argv, std::string *error,
                          int timeout_ms) {
    // Stops any earlier child first, so one object runs at most one server.
    stop();
    if (argv.empty()) {
        set_error(error, "no program");
        return false;
    }
    int in[2], out[2];
    // Both pipes are close-on-exec, so only the ends duplicated onto 0 and 1 reach the child, and
    // dup2 clears that flag on those two.
    if (pipe2(in, O_CLOEXEC) != 0) {
        set_error(error, std::string("pipe: ") + strerror(errno));
        return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        set_error(error, std::string("pipe: ") + strerror(errno));
        close(in[0]);
        close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // stderr stays the test's own, so a server's traceback shows in the test output.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, which is why rc is given to
    // strerror.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends at once. Once the child has exited or closed its stdout,
    // read returns 0 instead of blocking.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        set_error(error, "posix_spawn " + argv[0] + ": " + strerror(rc));
        return false;
    }
    // The pid is stored before waiting, so stop() can kill a child that never announces its port.
    pid_ = pid;
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];

    std::string line;
    // Reads until the first newline. Each poll waits only for the time left before the deadline,
    // so the whole wait is bounded by timeout_ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            stop();
            set_error(error, describe(argv) + ": no port announced in time");
            return false;
        }
        struct pollfd p = {stdout_fd_, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        // An interrupted poll and a poll timeout both loop back, and the deadline check ends the
        // wait.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char buf[256];
        ssize_t got = read(stdout_fd_, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 means the child closed its stdout, usually by exiting, before a full line
        // arrived.
        if (got <= 0) {
            stop();
            set_error(error, describe(argv) + ": exited before announcing its port");
            return false;
        }
        line.append(buf, static_cast<size_t>(got));
    }
    char *end = nullptr;
    // The port is the leading decimal number of the first line. "8080\n" gives 8080, while a line
    // with no digits, 0, or anything above 65535 stops the server. Text after the digits is
    // ignored.
    long port = strtol(line.c_str(), &end, 10);
    if (end == line.c_str() || port <= 0 || port > 65535) {
        stop();
        set_error(error, "bad port line: " + line);
        return false;
    }
    port_ = static_cast<int>(port);
    return true;
}

// SIGKILL, then waitpid is retried on EINTR so the child is reaped. All fields are reset, so a
// second call does nothing.
void ServerProcess::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (stdout_fd_ >= 0) close(stdout_fd_);
    pid_ = -1;
    port_ = 0;
    stdin_fd_ = stdout_fd_ = -1;
}

namespace {

// The command line of a server script: the script's own arguments, then the
// log, the control file and the address that every script takes.
std::vector<std::string> script_argv(std::string_view script, std::vector<std::string> own,
                                     const TempDir &work, const char *log,
                                     const std::string &bind) {
    // The order is the interpreter flags, the script, its own options, and then the log, control
    // file and bind address shared by all scripts.
    std::vector<std::string> argv = {kTestPython, "-B", "-E", "-s", test_server_script(script)};
    argv.insert(argv.end(), own.begin(), own.end());
    argv.insert(argv.end(),
                {"--log", work.file(log), "--control", work.file("control.json"), "--bind", bind});
    return argv;
}

// A login the script asks for, when the options name a user.
void add_login(std::vector<std::string> *argv, const std::string &user,
               const std::string &password) {
    // The password is passed only along with a non-empty user.
    if (!user.empty()) argv->insert(argv->end(), {"--user", user, "--password", password});
}

}  // namespace

// --- TestHttpServer --------------------------------------------------------

TestHttpServer::TestHttpServer() = default;
TestHttpServer::~TestHttpServer() {
    stop();
}

bool TestHttpServer::start(const HttpServerOptions &options, std::string *error) {
    stop();
    // The work directory and root come first, then the control file is written with no rules
    // before the process starts, so the script finds it on its first read.
    if (!make_work_dir(&work_, error) || !choose_root(options.root, &own_root_, &root_, error))
        return false;
    rules_.clear();
    if (!write_control()) {
        set_error(error, "cannot write the control file");
        return false;
    }
    std::vector<std::string> argv =
        script_argv("httpd.py", {"--root", root_}, *work_, "requests.jsonl", options.bind_address);
    address_ = options.bind_address;
    // TLS needs both a certificate and a key. A client CA is passed only when TLS is on.
    tls_ = !options.cert_file.empty() && !options.key_file.empty();
    if (tls_) {
        argv.insert(argv.end(), {"--cert", options.cert_file, "--key", options.key_file});
        if (!options.client_ca_file.empty())
            argv.insert(argv.end(), {"--client-ca", options.client_ca_file});
    }
    return process_.start(argv, error);
}

void TestHttpServer::stop() {
    process_.stop();
    // The process is killed before its work directory and any root made here are removed. A root
    // that was passed in is kept.
    work_.reset();
    own_root_.reset();
}

std::string TestHttpServer::url(std::string_view path, std::string_view host) const {
    std::string u = tls_ ? "https://" : "http://";
    if (host.empty()) {
        u += host_port();
    } else {
        u += host;
        u += ':';
        u += std::to_string(port());
    }
    u += path;
    return u;
}

std::string TestHttpServer::host_port() const {
    return host_port_of(address_, port());
}

std::string TestHttpServer::file_path(std::string_view relative) const {
    return join_path(root_, relative);
}

bool TestHttpServer::put_file(std::string_view relative, std::string_view content) const {
    return write_file(file_path(relative), content);
}

// Rewrites the whole rule set each time, for example
// {"generation":3,"rules":{"/f":{"status":404}}}. generation_ is never reset, so it keeps rising
// across restarts of the same object.
bool TestHttpServer::write_control() {
    if (!work_) return false;
    JsonObject rules;
    for (const auto &[path, rule] : rules_) rules.add_raw(path, rule_json(rule));
    JsonObject root;
    root.add("generation", ++generation_).add_raw("rules", rules.text());
    return write_atomically(work_->file("control.json"), root.text());
}

bool TestHttpServer::set_rule(const std::string &path, const HttpRule &rule) {
    // A new rule replaces the old rule for that path entirely; fields are not merged.
    rules_[path] = rule;
    return write_control();
}

bool TestHttpServer::clear_rule(const std::string &path) {
    rules_.erase(path);
    return write_control();
}

bool TestHttpServer::clear_rules() {
    rules_.clear();
    return write_control();
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
    // A server that has not started, or has stopped, gives an empty list.
    return work_ ? read_request_log(work_->file("requests.jsonl")) : std::vector<RecordedRequest>{};
}

void TestHttpServer::clear_requests() {
    // Empties the log in place. The return value of truncate is not checked.
    if (work_) truncate(work_->file("requests.jsonl").c_str(), 0);
}

// --- TestFtpServer ---------------------------------------------------------

TestFtpServer::TestFtpServer() = default;
TestFtpServer::~TestFtpServer() {
    stop();
}

bool TestFtpServer::start(const FtpServerOptions &options, std::string *error) {
    stop();
    if (!make_work_dir(&work_, error) || !choose_root(options.root, &own_root_, &root_, error))
        return false;
    // The options are kept because url() builds from the login and bind address.
    options_ = options;
    failures_.clear();
    if (!write_control()) {
        set_error(error, "cannot write the control file");
        return false;
    }
    std::vector<std::string> argv =
        script_argv("ftpd.py", {"--root", root_}, *work_, "commands.jsonl", options.bind_address);
    add_login(&argv, options.user, options.password);
    if (!options.anonymous) argv.push_back("--no-anonymous");
    return process_.start(argv, error);
}

void TestFtpServer::stop() {
    process_.stop();
    work_.reset();
    own_root_.reset();
}

// With with_login, the user and password go into the URL as they are, with no percent-encoding.
std::string TestFtpServer::url(std::string_view path, bool with_login) const {
    std::string u = "ftp://";
    if (with_login) u += options_.user + ":" + options_.password + "@";
    u += host_port_of(options_.bind_address, port());
    u += path;
    return u;
}

std::string TestFtpServer::file_path(std::string_view relative) const {
    return join_path(root_, relative);
}

bool TestFtpServer::put_file(std::string_view relative, std::string_view content) const {
    return write_file(file_path(relative), content);
}

// Writes the full set of failures under "fail", keyed by command name, each with its code and
// text.
bool TestFtpServer::write_control() {
    if (!work_) return false;
    JsonObject fail;
    for (const auto &[cmd, reply] : failures_) {
        JsonObject o;
        o.add("code", reply.first).add("text", reply.second);
        fail.add_raw(cmd, o.text());
    }
    JsonObject root;
    root.add_raw("fail", fail.text());
    return write_atomically(work_->file("control.json"), root.text());
}

bool TestFtpServer::set_failure(const std::string &cmd, int code, const std::string &text) {
    // A later failure for the same command replaces the earlier one.
    failures_[cmd] = {code, text};
    return write_control();
}

bool TestFtpServer::clear_failures() {
    failures_.clear();
    return write_control();
}

std::vector<FtpCommand> TestFtpServer::commands() const {
    std::vector<FtpCommand> out;
    if (!work_) return out;
    for_each_log_line(work_->file("commands.jsonl"), [&](const JsonValue &obj) {
        // Log objects without "cmd" or "arg" give empty strings.
        out.push_back({obj.string_at("cmd"), obj.string_at("arg")});
    });
    return out;
}

// --- TestProxy -------------------------------------------------------------

TestProxy::TestProxy() = default;
TestProxy::~TestProxy() {
    stop();
}

bool TestProxy::start(const ProxyOptions &options, std::string *error) {
    stop();
    if (!make_work_dir(&work_, error)) return false;
    // Zero means the status is not overridden, and write_control then leaves the key out.
    connect_status_ = forward_status_ = 0;
    if (!write_control()) {
        set_error(error, "cannot write the control file");
        return false;
    }
    std::vector<std::string> argv =
        script_argv("proxy.py", {}, *work_, "requests.jsonl", options.bind_address);
    address_ = options.bind_address;
    add_login(&argv, options.user, options.password);
    return process_.start(argv, error);
}

void TestProxy::stop() {
    process_.stop();
    work_.reset();
}

std::string TestProxy::url() const {
    return "http://" + host_port();
}

std::string TestProxy::host_port() const {
    return host_port_of(address_, port());
}

bool TestProxy::write_control() {
    if (!work_) return false;
    JsonObject root;
    if (connect_status_) root.add("connect_status", connect_status_);
    // The forwarding status is written under the key "status", and only when it is not zero.
    if (forward_status_) root.add("status", forward_status_);
    return write_atomically(work_->file("control.json"), root.text());
}

bool TestProxy::set_connect_status(int status) {
    connect_status_ = status;
    return write_control();
}

bool TestProxy::set_forward_status(int status) {
    forward_status_ = status;
    return write_control();
}

std::vector<RecordedRequest> TestProxy::requests() const {
    return work_ ? read_request_log(work_->file("requests.jsonl")) : std::vector<RecordedRequest>{};
}

void TestProxy::clear_requests() {
    if (work_) truncate(work_->file("requests.jsonl").c_str(), 0);
}

// --- TestSmtpServer --------------------------------------------------------

TestSmtpServer::TestSmtpServer() = default;
TestSmtpServer::~TestSmtpServer() {
    stop();
}

bool TestSmtpServer::start(const SmtpServerOptions &options, std::string *error) {
    stop();
    if (!make_work_dir(&work_, error)) return false;
    failures_.clear();
    // The mail directory must exist before the script starts, because messages() reads each
    // received mail from it.
    if (!make_dirs(work_->file("mail")) || !write_control()) {
        set_error(error, "cannot prepare the mail directory");
        return false;
    }
    std::vector<std::string> argv = script_argv("smtpd.py", {"--maildir", work_->file("mail")},
                                                *work_, "session.jsonl", options.bind_address);
    address_ = options.bind_address;
    add_login(&argv, options.user, options.password);
    return process_.start(argv, error);
}

void TestSmtpServer::stop() {
    process_.stop();
    work_.reset();
}

bool TestSmtpServer::write_control() {
    if (!work_) return false;
    JsonObject fail;
    for (const auto &[step, reply] : failures_) {
        JsonObject o;
        // A code of 0 comes only from set_drop and is written as "close" instead of a reply.
        if (reply.first == 0)
            o.add("close", true);
        else
            o.add("code", reply.first).add("text", reply.second);
        fail.add_raw(step_name(step), o.text());
    }
    JsonObject root;
    root.add_raw("fail", fail.text());
    return write_atomically(work_->file("control.json"), root.text());
}

bool TestSmtpServer::set_failure(SmtpStep step, int code, const std::string &text) {
    // A code of zero or below becomes 554, so set_failure never produces the 0 that marks a drop.
    failures_[step] = {code > 0 ? code : 554, text};
    return write_control();
}

bool TestSmtpServer::set_drop(SmtpStep step) {
    failures_[step] = {0, ""};
    return write_control();
}

bool TestSmtpServer::clear_failures() {
    failures_.clear();
    return write_control();
}

std::vector<ReceivedMail> TestSmtpServer::messages() const {
    std::vector<ReceivedMail> out;
    if (!work_) return out;
    std::vector<std::string> names;
    if (DIR *d = opendir(work_->file("mail").c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // Only names longer than ".json" that end with it are read. Sorting by name fixes the
            // order of the result.
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const auto &n : names) {
        std::string text;
        // A file that cannot be read or does not hold an object is skipped silently.
        if (!read_file(work_->file("mail/" + n), &text)) continue;
        JsonValue obj;
        if (!json_parse(text, &obj) || !obj.is(JsonValue::Kind::Object)) continue;
        ReceivedMail m;
        m.helo = obj.string_at("helo");
        const JsonValue *user = obj.get("auth_user");
        // authenticated depends only on auth_user being a string, so an empty user name still
        // counts.
        m.authenticated = user && user->is(JsonValue::Kind::String);
        m.auth_user = obj.string_at("auth_user");
        m.auth_password = obj.string_at("auth_password");
        m.mail_from = obj.string_at("mail_from");
        if (const JsonValue *rcpt = obj.get("rcpt_to")) {
            for (const auto &r : rcpt->items)
                if (r.is(JsonValue::Kind::String)) m.rcpt_to.push_back(r.text);
        }
        // The message text comes from the file whose path the "eml" member gives.
        read_file(obj.string_at("eml"), &m.data);
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<SmtpLine> TestSmtpServer::transcript() const {
    std::vector<SmtpLine> out;
    if (!work_) return out;
    for_each_log_line(work_->file("session.jsonl"), [&](const JsonValue &obj) {
        const JsonValue *session = obj.get("session");
        SmtpLine l;
        // A missing or non-numeric session becomes 0, and other numbers are truncated to int. Only
        // "dir" equal to "C" marks a client line.
        l.session = session && session->is(JsonValue::Kind::Number) ? int(session->number) : 0;
        l.from_client = obj.string_at("dir") == "C";
        l.line = obj.string_at("line");
        out.push_back(std::move(l));
    });
    return out;
}

std::vector<std::string> TestSmtpServer::client_lines(int session) const {
    std::vector<std::string> out;
    // Reads the whole transcript again on each call and keeps the client lines of one session in
    // log order.
    for (const auto &l : transcript())
        if (l.session == session && l.from_client) out.push_back(l.line);
    return out;
}

}  // namespace dvx_test
