// Test fixtures that run the in-tree HTTP(S), FTP, proxy and SMTP servers as child processes.
//
// Every server listens on a loopback address (127.0.0.1 unless its options name
// another) with a port of its own choosing. start() returns false (with a reason
// in *error) when the server did not come up; stop() and the destructor kill and
// reap it. Logs are read back from files that a server appends to before it
// answers, so a request is in the log as soon as the client's call returns.
// Failure settings are written to a control file that the server re-reads for
// every request, so they take effect at once.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/tempdir.h"

namespace dvx_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the HTTP server or the proxy received it.
struct RecordedRequest {
    std::string method;       // "GET", "CONNECT", ...
    std::string target;       // request target as sent: "/a%20b.bin", "http://h:1/x", "h:443"
    std::string version;      // "HTTP/1.1"
    HeaderList headers;       // in order received
    std::string body;         // request body (HTTP server only)
    bool tls = false;         // arrived over TLS (HTTP server only)
    std::string sni;          // TLS server name sent by the client, empty when none
    std::string client_cert;  // subject of the verified client certificate, empty when none

    // Value of the first header with that name (ASCII case-insensitive); "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    // How many headers carry that name.
    int header_count(std::string_view name) const;
};

// How the HTTP server answers requests for one path. Fields left at their
// defaults change nothing; several may be combined (e.g. auth plus trickle).
struct HttpRule {
    int times = 0;             // apply only to the first N matching requests; 0: always
    int delay_ms = 0;          // wait before answering
    bool empty_reply = false;  // close the connection without any answer
    std::string auth_user;     // when set: 401 unless these credentials are sent
    std::string auth_password;
    std::string auth_scheme = "basic";  // "basic", "digest" or "both"
    std::string redirect;               // when set: answer redirect_status with this Location
    int redirect_status = 302;
    int status = 0;         // when set: answer this status (short HTML body)
    bool has_body = false;  // serve body instead of the file
    std::string body;
    std::string content_type;       // with has_body; default application/octet-stream
    bool html = false;              // an HTML sign-in page with 200 instead of the file
    HeaderList headers;             // extra reply headers
    long long content_length = -1;  // advertise this Content-Length, then close
    long long cut_after = -1;       // close after this many body bytes
    long long extra_bytes = 0;      // send this many bytes beyond the body, then close
    int trickle_bytes = 0;          // send the body this many bytes ...
    int trickle_interval_ms = 0;    // ... per this interval
    long long stall_after = -1;     // send this many body bytes, then nothing ...
    int stall_ms = 0;               // ... for this long, then the rest
    long long endless_bytes = 0;    // a body without length that ends only when the
                                    // connection closes: after this many filler bytes

    static HttpRule status_code(int code);
    static HttpRule cut(long long after_bytes);
    static HttpRule overlong(long long extra);
    static HttpRule wrong_length(long long advertised);
    static HttpRule trickle(int bytes, int interval_ms);
    static HttpRule stall(long long after_bytes, int ms);
    static HttpRule endless(long long bound_bytes);
    static HttpRule delay(int ms);
    static HttpRule empty();
    static HttpRule redirect_to(std::string location, int status = 302);
    static HttpRule html_page();
    static HttpRule text(std::string body, std::string content_type = "text/plain");
    static HttpRule require_auth(std::string user, std::string password,
                                 std::string scheme = "basic");
    // Limits a rule to the first n requests: HttpRule::status_code(503).first(2).
    HttpRule &first(int n) {
        times = n;
        return *this;
    }
};

// A running child process that announced its port on its first stdout line.
class ServerProcess {
   public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // Spawns argv (argv[0] is a path) and waits up to timeout_ms for the port line.
    bool start(const std::vector<std::string> &argv, std::string *error, int timeout_ms = 30000);
    // Kills and reaps the child; harmless when it is not running.
    void stop();
    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

   private:
    pid_t pid_ = -1;
    int port_ = 0;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
};

// Path of an in-tree server script and the interpreter that runs them.
std::string test_server_script(std::string_view name);
extern const char *const kTestPython;

// Reads a JSON-lines request log written by httpd.py or proxy.py.
std::vector<RecordedRequest> read_request_log(const std::string &path);

// Numeric loopback address for URLs: IPv6 in brackets.
std::string url_host(const std::string &address);

struct HttpServerOptions {
    std::string bind_address = "127.0.0.1";  // any loopback address, e.g. "127.0.0.2", "::1"
    std::string root;                        // directory served; empty: a fresh temporary directory
    std::string cert_file;                   // cert and key both set: HTTPS
    std::string key_file;
    std::string client_ca_file;  // set: clients must present a certificate signed by it
};

class TestHttpServer {
   public:
    TestHttpServer();
    ~TestHttpServer();

    bool start(const HttpServerOptions &options = {}, std::string *error = nullptr);
    void stop();
    int port() const { return process_.port(); }
    bool tls() const { return tls_; }
    const std::string &address() const { return address_; }
    // "http[s]://HOST:PORT" + path; path should start with "/". HOST defaults
    // to the bound address; give "localhost" to match the certificates' name.
    std::string url(std::string_view path = "/", std::string_view host = {}) const;
    // "127.0.0.1:PORT" (the bound address, IPv6 in brackets)
    std::string host_port() const;

    const std::string &root() const { return root_; }
    std::string file_path(std::string_view relative) const;
    bool put_file(std::string_view relative, std::string_view content) const;

    // Sets the rule for a path as requested (before or after %-decoding, query
    // ignored); "*" applies to every path without a rule of its own.
    bool set_rule(const std::string &path, const HttpRule &rule);
    bool clear_rule(const std::string &path);
    bool clear_rules();

    std::vector<RecordedRequest> requests() const;
    void clear_requests();

   private:
    bool write_control();

    ServerProcess process_;
    std::unique_ptr<TempDir> work_;
    std::unique_ptr<TempDir> own_root_;
    std::string root_;
    std::string address_;
    bool tls_ = false;
    int generation_ = 0;
    std::map<std::string, HttpRule> rules_;
};

struct FtpServerOptions {
    std::string bind_address = "127.0.0.1";
    std::string root;  // directory served; empty: a fresh temporary directory
    std::string user;  // when set: this user may log in with password
    std::string password;
    bool anonymous = true;  // anonymous (read-only) logins accepted
};

// One command as the FTP server received it.
struct FtpCommand {
    std::string cmd;  // upper case: "USER", "RETR", ...
    std::string arg;
};

class TestFtpServer {
   public:
    TestFtpServer();
    ~TestFtpServer();

    bool start(const FtpServerOptions &options = {}, std::string *error = nullptr);
    void stop();
    int port() const { return process_.port(); }
    const std::string &address() const { return options_.bind_address; }
    // "ftp://127.0.0.1:PORT" + path; with_login puts "user:password@" (as given,
    // not escaped) before the host.
    std::string url(std::string_view path = "/", bool with_login = false) const;

    const std::string &root() const { return root_; }
    std::string file_path(std::string_view relative) const;
    bool put_file(std::string_view relative, std::string_view content) const;

    // Answers every later command cmd (upper case) with "code text" instead of running it.
    bool set_failure(const std::string &cmd, int code, const std::string &text = "Refused.");
    bool clear_failures();

    std::vector<FtpCommand> commands() const;

   private:
    bool write_control();

    ServerProcess process_;
    std::unique_ptr<TempDir> work_;
    std::unique_ptr<TempDir> own_root_;
    std::string root_;
    FtpServerOptions options_;
    std::map<std::string, std::pair<int, std::string>> failures_;
};

struct ProxyOptions {
    std::string bind_address = "127.0.0.1";
    std::string user;  // when set: Basic proxy authentication with user:password required
    std::string password;
};

class TestProxy {
   public:
    TestProxy();
    ~TestProxy();

    bool start(const ProxyOptions &options = {}, std::string *error = nullptr);
    void stop();
    int port() const { return process_.port(); }
    const std::string &address() const { return address_; }
    // "http://127.0.0.1:PORT"
    std::string url() const;
    // "127.0.0.1:PORT"
    std::string host_port() const;

    // Non-zero: every CONNECT is refused with this status. 0: tunnel again.
    bool set_connect_status(int status);
    // Non-zero: every forwarded (absolute-URI) request gets this status. 0: forward again.
    bool set_forward_status(int status);

    std::vector<RecordedRequest> requests() const;
    void clear_requests();

   private:
    bool write_control();

    ServerProcess process_;
    std::unique_ptr<TempDir> work_;
    std::string address_;
    int connect_status_ = 0;
    int forward_status_ = 0;
};

// Steps of the SMTP dialogue at which a failure can be injected.
enum class SmtpStep { Connect, Helo, Auth, AuthUser, AuthPass, Mail, Rcpt, Data, EndData, Quit };

struct SmtpServerOptions {
    std::string bind_address = "127.0.0.1";
    std::string user;  // when set: AUTH LOGIN must give user/password and MAIL needs it
    std::string password;
};

// A message the SMTP server accepted.
struct ReceivedMail {
    std::string helo;            // HELO/EHLO argument
    std::string auth_user;       // decoded AUTH LOGIN user, empty without AUTH
    std::string auth_password;   // decoded AUTH LOGIN password
    bool authenticated = false;  // an AUTH LOGIN took place in this session
    std::string mail_from;       // address inside <>
    std::vector<std::string> rcpt_to;
    std::string data;  // headers and body as received, dot-unstuffed
};

// One line of an SMTP session as the server saw it.
struct SmtpLine {
    int session = 0;           // 1 for the first connection, 2 for the next ...
    bool from_client = false;  // false: the server's reply
    std::string line;          // without CR LF
};

class TestSmtpServer {
   public:
    TestSmtpServer();
    ~TestSmtpServer();

    bool start(const SmtpServerOptions &options = {}, std::string *error = nullptr);
    void stop();
    int port() const { return process_.port(); }
    const std::string &address() const { return address_; }

    // Answers the step with "code text" instead of the normal reply.
    bool set_failure(SmtpStep step, int code, const std::string &text = "refused");
    // Drops the connection at the step without any reply.
    bool set_drop(SmtpStep step);
    bool clear_failures();

    // Accepted messages, oldest first.
    std::vector<ReceivedMail> messages() const;
    std::vector<SmtpLine> transcript() const;
    // The client's lines of one session, in order.
    std::vector<std::string> client_lines(int session = 1) const;

   private:
    bool write_control();

    ServerProcess process_;
    std::unique_ptr<TempDir> work_;
    std::string address_;
    std::map<SmtpStep, std::pair<int, std::string>> failures_;  // code 0: drop
};

}  // namespace dvx_test
