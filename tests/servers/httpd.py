# HTTP/HTTPS test server: serves a directory and fails on purpose per path as its control file says.
#
# Usage: httpd.py --root DIR [--bind ADDR] [--log FILE] [--control FILE]
#                 [--cert PEM --key PEM [--client-ca PEM]]
#
# Control file: {"generation": N, "rules": {"/path" or "*": RULE}}, re-read for each request.
# RULE keys (all optional, combinable):
#   times          apply to the first N matching requests only (counted per generation)
#   delay_ms       wait before answering
#   empty_reply    close the connection without answering
#   auth           {"user", "password", "scheme": "basic"|"digest"|"both"}: 401 unless given
#   redirect       Location value; redirect_status (default 302)
#   status         answer with this status (body: "body" or a short page)
#   body           serve this text instead of the file; content_type
#   html           serve an HTML page with 200 instead of the file
#   headers        [[name, value], ...] added to the reply
#   content_length advertise this Content-Length instead of the real one, then close
#   cut_after      close after this many body bytes
#   extra_bytes    send this many bytes after the body, then close
#   trickle_bytes, trickle_interval_ms: send the body this many bytes per interval
#   stall_after, stall_ms: send this many body bytes, then nothing for stall_ms, then the rest
#   endless_bytes  ignore the file: a 200 without Content-Length whose body of filler
#                  bytes only ends when the connection closes, after this many bytes
#                  (a bound, so that a client that never stops cannot run away)
# The log file gets one JSON object per request: method, target, version,
# headers ([[name, value], ...]), tls, sni, body (POST/PUT), client_cert.
import argparse
import base64
import hashlib
import http.server
import os
import secrets
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

CHUNK = 1 << 20
REALM = "dvx-test"


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, args):
        self.args = args
        self.root = os.path.realpath(args.root)
        self.log = common.JsonLog(args.log)
        self.counts = {}
        self.generation = None
        self.counts_lock = threading.Lock()
        self.nonces = set()
        self.tls = None
        if args.cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args.cert, args.key)
            if args.client_ca:
                ctx.verify_mode = ssl.CERT_REQUIRED
                ctx.load_verify_locations(args.client_ca)
            ctx.sni_callback = self._remember_sni
            self.tls = ctx
        self.address_family = common.family_of(args.bind)
        super().__init__((args.bind, 0), Handler)

    @staticmethod
    def _remember_sni(sslsock, name, _ctx):
        sslsock.dvx_sni = name

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread so that a client
        # that stalls or fails it never blocks the accept loop.
        if self.tls is not None:
            try:
                request.settimeout(30)
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.log.write({"event": "tls_error", "error": str(e)})
                return
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            if request is not None and self.tls is not None:
                try:
                    request.close()
                except OSError:
                    pass

    def handle_error(self, request, client_address):
        # Clients hanging up mid-reply is what many tests provoke.
        pass

    def rule_for(self, target):
        control = common.read_control(self.args.control)
        rules = control.get("rules") or {}
        path = urllib.parse.urlsplit(target).path
        for key in (target, path, urllib.parse.unquote(path), "*"):
            rule = rules.get(key)
            if isinstance(rule, dict):
                break
        else:
            return None
        with self.counts_lock:
            generation = control.get("generation")
            if generation != self.generation:
                self.generation = generation
                self.counts = {}
            n = self.counts.get(key, 0) + 1
            self.counts[key] = n
        times = int(rule.get("times", 0) or 0)
        if times and n > times:
            return None
        return rule


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "dvx-httpd/1.0"
    timeout = 120

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve(send_body=True)

    def do_HEAD(self):
        self.serve(send_body=False)

    def do_POST(self):
        self.serve(send_body=True)

    def do_PUT(self):
        self.serve(send_body=True)

    # -- helpers ---------------------------------------------------------

    def read_request_body(self):
        length = self.headers.get("Content-Length")
        if not length:
            return b""
        try:
            n = int(length)
        except ValueError:
            return b""
        return self.rfile.read(n) if n > 0 else b""

    def record(self, body):
        sslobj = self.connection if isinstance(self.connection, ssl.SSLSocket) else None
        cert = None
        if sslobj is not None:
            peer = sslobj.getpeercert()
            if peer:
                cert = ", ".join("%s=%s" % kv for rdn in peer.get("subject", ()) for kv in rdn)
        self.server.log.write({
            "method": self.command,
            "target": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "tls": sslobj is not None,
            "sni": getattr(sslobj, "dvx_sni", None),
            "client_cert": cert,
            "body": common.text(body),
        })

    def reply(self, status, body, content_type="text/html", headers=(), send_body=True):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if send_body and self.command != "HEAD":
            self.wfile.write(body)

    def auth_ok(self, auth):
        user = str(auth.get("user", ""))
        password = str(auth.get("password", ""))
        scheme = str(auth.get("scheme", "basic")).lower()
        given = self.headers.get("Authorization", "")
        kind, _, rest = given.partition(" ")
        kind = kind.lower()
        if kind == "basic" and scheme in ("basic", "both"):
            try:
                decoded = base64.b64decode(rest.strip(), validate=True).decode("latin-1")
            except ValueError:
                return False
            return decoded == user + ":" + password
        if kind == "digest" and scheme in ("digest", "both"):
            return self.digest_ok(rest, user, password)
        return False

    def digest_ok(self, rest, user, password):
        params = {}
        for part in urllib.request.parse_http_list(rest):
            name, _, value = part.partition("=")
            params[name.strip().lower()] = value.strip().strip('"')
        if params.get("username") != user or params.get("nonce") not in self.server.nonces:
            return False

        def md5(s):
            return hashlib.md5(s.encode("latin-1")).hexdigest()

        ha1 = md5("%s:%s:%s" % (user, params.get("realm", ""), password))
        ha2 = md5("%s:%s" % (self.command, params.get("uri", "")))
        if params.get("qop"):
            expected = md5("%s:%s:%s:%s:%s:%s" % (ha1, params["nonce"], params.get("nc", ""),
                                                 params.get("cnonce", ""), params["qop"], ha2))
        else:
            expected = md5("%s:%s:%s" % (ha1, params["nonce"], ha2))
        return params.get("realm") == REALM and params.get("response") == expected

    def challenge_headers(self, auth):
        scheme = str(auth.get("scheme", "basic")).lower()
        headers = []
        if scheme in ("digest", "both"):
            nonce = secrets.token_hex(16)
            self.server.nonces.add(nonce)
            headers.append(("WWW-Authenticate",
                            'Digest realm="%s", qop="auth", nonce="%s", algorithm=MD5' % (REALM, nonce)))
        if scheme in ("basic", "both"):
            headers.append(("WWW-Authenticate", 'Basic realm="%s"' % REALM))
        return headers

    def local_file(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        full = os.path.realpath(os.path.join(self.server.root, path.lstrip("/")))
        if full != self.server.root and not full.startswith(self.server.root + os.sep):
            return None
        return full if os.path.isfile(full) else None

    def send_bytes(self, data, rule):
        """Sends in-memory body bytes honouring cut and trickle settings."""
        self.send_stream(len(data), lambda off, n: data[off:off + n], None, rule)

    def send_stream(self, size, read, fileobj, rule):
        limit = size
        cut = rule.get("cut_after")
        if cut is not None:
            limit = min(limit, max(0, int(cut)))
        stall = rule.get("stall_after")
        if stall is not None:
            stall = max(0, min(int(stall), limit))
            self.send_range(read, 0, stall)
            time.sleep(int(rule.get("stall_ms", 0) or 0) / 1000.0)
            self.send_range(read, stall, limit)
            return
        trickle = int(rule.get("trickle_bytes", 0) or 0)
        interval = int(rule.get("trickle_interval_ms", 0) or 0) / 1000.0
        sock = self.connection
        if trickle > 0:
            off = 0
            while off < limit:
                piece = read(off, min(trickle, limit - off))
                if not piece:
                    break
                sock.sendall(piece)
                off += len(piece)
                if off < limit:
                    time.sleep(interval)
            return
        if fileobj is not None and not isinstance(sock, ssl.SSLSocket):
            if limit > 0:
                sock.sendfile(fileobj, 0, limit)
            return
        off = 0
        while off < limit:
            piece = read(off, min(CHUNK, limit - off))
            if not piece:
                break
            sock.sendall(piece)
            off += len(piece)

    def send_range(self, read, off, end):
        while off < end:
            piece = read(off, min(CHUNK, end - off))
            if not piece:
                break
            self.connection.sendall(piece)
            off += len(piece)

    def send_endless(self, total, content_type, extra_headers, send_body):
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        for name, value in extra_headers:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        if not send_body or self.command == "HEAD":
            return
        filler = b"\0" * CHUNK
        sent = 0
        while sent < total:
            n = min(CHUNK, total - sent)
            try:
                self.connection.sendall(filler[:n])
            except OSError:
                return  # the client stopped reading
            sent += n

    # -- the request -----------------------------------------------------

    def serve(self, send_body):
        body_in = self.read_request_body()
        self.record(body_in)
        rule = self.server.rule_for(self.path) or {}
        if self.headers.get("Connection", "").lower() == "close":
            self.close_connection = True

        if rule.get("delay_ms"):
            time.sleep(int(rule["delay_ms"]) / 1000.0)
        if rule.get("empty_reply"):
            self.close_connection = True
            return
        extra_headers = [tuple(h) for h in rule.get("headers", [])]
        if isinstance(rule.get("auth"), dict) and not self.auth_ok(rule["auth"]):
            self.reply(401, b"<html><body>401 Unauthorized</body></html>",
                       headers=self.challenge_headers(rule["auth"]) + extra_headers,
                       send_body=send_body)
            return
        if rule.get("redirect"):
            self.reply(int(rule.get("redirect_status", 302)), b"<html><body>moved</body></html>",
                       headers=[("Location", str(rule["redirect"]))] + extra_headers,
                       send_body=send_body)
            return

        status = int(rule.get("status", 200))
        content_type = str(rule.get("content_type", "application/octet-stream"))
        if rule.get("endless_bytes"):
            self.send_endless(int(rule["endless_bytes"]), content_type, extra_headers, send_body)
            return
        fileobj = None
        if "body" in rule:
            # The fixture writes one code point per byte.
            data = str(rule["body"]).encode("latin-1", "replace")
        elif rule.get("html"):
            data = b"<!DOCTYPE html>\n<html><head><title>Sign in</title></head>" \
                   b"<body><p>Please sign in to continue.</p></body></html>\n"
            content_type = "text/html"
        elif status != 200:
            data = ("<html><body>%d</body></html>" % status).encode("ascii")
            content_type = "text/html"
        else:
            data = None
            path = self.local_file()
            if path is None:
                status = 404
                data = b"<html><body>404 Not Found</body></html>"
                content_type = "text/html"
            else:
                fileobj = open(path, "rb")

        try:
            size = os.fstat(fileobj.fileno()).st_size if fileobj else len(data)
            advertised = rule.get("content_length")
            advertised = size if advertised is None else int(advertised)
            extra = int(rule.get("extra_bytes", 0) or 0)
            if advertised != size or extra or rule.get("cut_after") is not None:
                self.close_connection = True
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(advertised))
            for name, value in extra_headers:
                self.send_header(name, value)
            if self.close_connection:
                self.send_header("Connection", "close")
            self.end_headers()
            if not send_body or self.command == "HEAD":
                return
            if fileobj is not None:
                def read(off, n):
                    fileobj.seek(off)
                    return fileobj.read(n)
                self.send_stream(size, read, fileobj, rule)
            else:
                self.send_bytes(data, rule)
            if extra:
                self.connection.sendall(b"X" * extra)
        finally:
            if fileobj is not None:
                fileobj.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--log")
    p.add_argument("--control")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--client-ca")
    p.add_argument("--bind", type=common.loopback_address, default="127.0.0.1")
    args = p.parse_args()
    if bool(args.cert) != bool(args.key):
        p.error("--cert and --key go together")
    server = Server(args)
    common.exit_when_stdin_closes()
    common.announce_port(server.server_address[1])
    server.serve_forever(poll_interval=0.5)


if __name__ == "__main__":
    main()
