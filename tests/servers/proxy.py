# HTTP test proxy: absolute-URI forwarding (http:// and ftp://), CONNECT tunnels, optional Basic auth.
#
# Usage: proxy.py [--bind ADDR] [--log FILE] [--control FILE] [--user NAME --password TEXT]
#
# Only loopback targets are ever contacted; others get 403.
# Control file (re-read per request): {"connect_status": N} refuses every CONNECT with N,
# {"status": N} answers every forwarded request with N instead of forwarding.
# The log file gets one JSON object per request: method, target, version, headers
# ([[name, value], ...]), so a test sees the Proxy-Authorization it sent.
import argparse
import base64
import ftplib
import os
import socket
import socketserver
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

HOP_HEADERS = {"connection", "keep-alive", "proxy-authorization", "proxy-connection", "te",
               "trailer", "upgrade"}
REALM = "dvx-proxy"


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, args):
        self.args = args
        self.log = common.JsonLog(args.log)
        self.address_family = common.family_of(args.bind)
        super().__init__((args.bind, 0), Handler)

    def handle_error(self, request, client_address):
        pass


def split_host_port(text, default_port):
    if text.startswith("["):
        host, _, rest = text[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else ""
    else:
        host, _, port = text.rpartition(":") if text.count(":") == 1 else (text, "", "")
    try:
        return host, int(port) if port else default_port
    except ValueError:
        return host, -1


class Handler(socketserver.StreamRequestHandler):
    timeout = 120

    def respond(self, status, reason, headers=(), body=b"", close=False):
        lines = ["HTTP/1.1 %d %s" % (status, reason)]
        lines += ["%s: %s" % h for h in headers]
        lines.append("Content-Length: %d" % len(body))
        if close:
            lines.append("Connection: close")
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)

    def read_head(self):
        line = self.rfile.readline(65537)
        if not line:
            return None
        parts = common.text(line).strip().split()
        if len(parts) != 3:
            return None
        headers = []
        while True:
            h = self.rfile.readline(65537)
            if not h or h in (b"\r\n", b"\n"):
                break
            name, _, value = common.text(h).partition(":")
            headers.append([name.strip(), value.strip()])
        return parts[0].upper(), parts[1], parts[2], headers

    def authorised(self, headers):
        if not self.server.args.user:
            return True
        expected = "%s:%s" % (self.server.args.user, self.server.args.password or "")
        for name, value in headers:
            if name.lower() == "proxy-authorization":
                kind, _, cred = value.partition(" ")
                if kind.lower() != "basic":
                    return False
                try:
                    return base64.b64decode(cred.strip(), validate=True).decode("latin-1") == expected
                except ValueError:
                    return False
        return False

    def handle(self):
        while True:
            head = self.read_head()
            if head is None:
                return
            method, target, version, headers = head
            self.server.log.write({"method": method, "target": target, "version": version,
                                   "headers": headers})
            hmap = {k.lower(): v for k, v in headers}
            body = b""
            length = hmap.get("content-length", "")
            if length.isdigit() and int(length) > 0:
                body = self.rfile.read(int(length))
            wants_close = hmap.get("proxy-connection", hmap.get("connection", "")).lower() == "close"
            if not self.authorised(headers):
                self.respond(407, "Proxy Authentication Required",
                             [("Proxy-Authenticate", 'Basic realm="%s"' % REALM)],
                             b"<html><body>407</body></html>", close=wants_close)
                if wants_close:
                    return
                continue
            control = common.read_control(self.server.args.control)
            if method == "CONNECT":
                self.tunnel(target, control)
                return
            self.forward(method, target, headers, body, control)
            return

    def tunnel(self, target, control):
        host, port = split_host_port(target, 443)
        if control.get("connect_status"):
            self.respond(int(control["connect_status"]), "Refused", close=True)
            return
        if not common.is_loopback_host(host) or port <= 0:
            self.respond(403, "Forbidden", close=True)
            return
        try:
            upstream = socket.create_connection((host, port), timeout=30)
        except OSError:
            self.respond(502, "Bad Gateway", close=True)
            return
        upstream.settimeout(None)
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def upstream_to_client():
            try:
                while True:
                    data = upstream.recv(1 << 16)
                    if not data:
                        break
                    self.connection.sendall(data)
            except OSError:
                pass
            try:
                self.connection.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        t = threading.Thread(target=upstream_to_client, daemon=True)
        t.start()
        try:
            self.connection.settimeout(None)
            while True:
                data = self.rfile.read1(1 << 16)
                if not data:
                    break
                upstream.sendall(data)
        except OSError:
            pass
        try:
            upstream.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        t.join()
        upstream.close()

    def forward(self, method, target, headers, body, control):
        if control.get("status"):
            self.respond(int(control["status"]), "Proxy Says So", close=True)
            return
        url = urllib.parse.urlsplit(target)
        if url.scheme == "ftp":
            self.forward_ftp(method, url)
            return
        if url.scheme != "http" or not url.hostname:
            self.respond(400, "Bad Request", close=True)
            return
        host, port = url.hostname, url.port or 80
        if not common.is_loopback_host(host):
            self.respond(403, "Forbidden", close=True)
            return
        try:
            upstream = socket.create_connection((host, port), timeout=30)
        except OSError:
            self.respond(502, "Bad Gateway", close=True)
            return
        path = url.path or "/"
        if url.query:
            path += "?" + url.query
        lines = ["%s %s HTTP/1.1" % (method, path)]
        lines += ["%s: %s" % (k, v) for k, v in headers if k.lower() not in HOP_HEADERS]
        lines.append("Connection: close")
        try:
            upstream.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
            upstream.settimeout(120)
            # The reply is relayed byte for byte, so a cut or overlong body
            # reaches the client just as the origin sent it.
            while True:
                data = upstream.recv(1 << 16)
                if not data:
                    break
                self.connection.sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()

    def forward_ftp(self, method, url):
        host, port = url.hostname or "", url.port or 21
        if method not in ("GET", "HEAD") or not common.is_loopback_host(host):
            self.respond(403, "Forbidden", close=True)
            return
        user = urllib.parse.unquote(url.username) if url.username else "anonymous"
        password = urllib.parse.unquote(url.password) if url.password else "anonymous@"
        path = urllib.parse.unquote(url.path)
        ftp = ftplib.FTP()
        try:
            ftp.connect(host, port, timeout=30)
            ftp.login(user, password)
            ftp.voidcmd("TYPE I")
            size = ftp.size(path)
            if method == "HEAD":
                self.respond(200, "OK", [("Content-Type", "application/octet-stream")], close=True)
                return
            conn = ftp.transfercmd("RETR " + path)
        except ftplib.error_perm as e:
            code = str(e)[:3]
            status = 401 if code == "530" else 404
            self.respond(status, "FTP Failed", body=str(e).encode("latin-1"), close=True)
            ftp.close()
            return
        except (OSError, ftplib.Error):
            self.respond(502, "Bad Gateway", close=True)
            ftp.close()
            return
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        if size is not None:
            head += "Content-Length: %d\r\n" % size
        head += "Connection: close\r\n\r\n"
        try:
            self.wfile.write(head.encode("ascii"))
            while True:
                data = conn.recv(1 << 16)
                if not data:
                    break
                self.connection.sendall(data)
        except OSError:
            pass
        finally:
            conn.close()
            ftp.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log")
    p.add_argument("--control")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--bind", type=common.loopback_address, default="127.0.0.1")
    args = p.parse_args()
    server = Server(args)
    common.exit_when_stdin_closes()
    common.announce_port(server.server_address[1])
    server.serve_forever(poll_interval=0.5)


if __name__ == "__main__":
    main()
