# SMTP test server: plain TCP, HELO/EHLO, AUTH LOGIN, MAIL/RCPT/DATA, QUIT; stores every message.
#
# Usage: smtpd.py --maildir DIR [--bind ADDR] [--user NAME --password TEXT] [--log FILE]
#                 [--control FILE]
#
# With --user, AUTH LOGIN must name that user and password (else 535) and MAIL
# needs a login first (else 530); without it any AUTH LOGIN is accepted.
# Control file (re-read per step): {"fail": {STEP: {"code": 554, "text": "..."}}}
# answers STEP with that reply; {"close": true} in place of a code drops the connection
# without a reply. STEP is one of CONNECT, HELO, AUTH, AUTH_USER, AUTH_PASS, MAIL, RCPT,
# DATA, END_DATA, QUIT.
# Each message is stored as msg-NNNN.eml (the data, dot-unstuffed) and msg-NNNN.json
# (helo, auth_user, auth_password, mail_from, rcpt_to, eml), the JSON written last.
# The log file gets {"session": N, "dir": "C" or "S", "line": TEXT} per line.
# Like a standards-conforming server it takes no line over 1000 octets with its
# CR LF: a longer command line is answered "500 Line too long", and a message
# with a longer line is refused with that reply after its end and not stored.
import argparse
import base64
import itertools
import json
import os
import socketserver
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

MAX_LINE = 1000  # octets, CR LF included
TOO_LONG = "500 Line too long"


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, args):
        self.args = args
        self.log = common.JsonLog(args.log)
        self.sessions = itertools.count(1)
        self.messages = itertools.count(1)
        self.lock = threading.Lock()
        self.address_family = common.family_of(args.bind)
        super().__init__((args.bind, 0), Handler)

    def handle_error(self, request, client_address):
        pass

    def store(self, envelope, data):
        with self.lock:
            n = next(self.messages)
        base = os.path.join(self.args.maildir, "msg-%04d" % n)
        with open(base + ".eml", "wb") as f:
            f.write(data)
        envelope = dict(envelope, eml=base + ".eml")
        with open(base + ".json.tmp", "w", encoding="utf-8") as f:
            json.dump(envelope, f)
        os.rename(base + ".json.tmp", base + ".json")


class Dropped(Exception):
    pass


def address_of(arg):
    lt, gt = arg.find("<"), arg.rfind(">")
    if 0 <= lt < gt:
        return arg[lt + 1:gt]
    return arg.strip()


class Handler(socketserver.StreamRequestHandler):
    timeout = 120

    def send(self, line):
        self.server.log.write({"session": self.session, "dir": "S", "line": line})
        self.wfile.write(line.encode("latin-1") + b"\r\n")

    def failure(self, step):
        fail = (common.read_control(self.server.args.control).get("fail") or {}).get(step)
        return fail if isinstance(fail, dict) else None

    def reply(self, step, code, text, leading=(), fail=False):
        """Sends the normal reply (after any leading lines of a multi-line one)
        unless the control file overrides this step."""
        if fail is False:
            fail = self.failure(step)
        if fail is not None:
            if fail.get("close"):
                raise Dropped()
            code, text = int(fail.get("code", 554)), str(fail.get("text", "refused"))
            self.send("%d %s" % (code, text))
            return False
        for line in leading:
            self.send(line)
        self.send("%d %s" % (code, text))
        return True

    def read_raw(self):
        """One line without its line end, that line end, and whether the line
        was too long (its overlong rest is read and dropped)."""
        raw = self.rfile.readline(MAX_LINE + 1)
        if not raw:
            raise Dropped()
        too_long = False
        if not raw.endswith(b"\n"):
            if len(raw) <= MAX_LINE:
                raise Dropped()  # the connection ended inside a line
            too_long = True
            while True:
                more = self.rfile.readline(MAX_LINE)
                if not more:
                    raise Dropped()
                if more.endswith(b"\n"):
                    break
        line = raw.rstrip(b"\r\n")
        return line, raw[len(line):], too_long or len(line) > MAX_LINE - 2

    def readline(self):
        """A command line, or None when it was too long."""
        line, _, too_long = self.read_raw()
        if too_long:
            self.server.log.write({"session": self.session, "dir": "C",
                                   "line": "<line too long>"})
            return None
        line = common.text(line)
        self.server.log.write({"session": self.session, "dir": "C", "line": line})
        return line

    def handle(self):
        self.session = next(self.server.sessions)
        try:
            self.dialogue()
        except (Dropped, OSError):
            pass

    def dialogue(self):
        args = self.server.args
        env = {"helo": None, "auth_user": None, "auth_password": None, "mail_from": None,
               "rcpt_to": []}
        logged_in = False
        if not self.reply("CONNECT", 220, "127.0.0.1 dvx test smtp ready"):
            return
        while True:
            line = self.readline()
            if line is None:
                self.send(TOO_LONG)
                continue
            verb, _, arg = line.partition(" ")
            verb = verb.upper()
            if verb in ("HELO", "EHLO"):
                # EHLO lets an extended client find AUTH LOGIN; HELO gets one line.
                extended = ["250-127.0.0.1 hello"] if verb == "EHLO" else []
                text = "AUTH LOGIN" if extended else "127.0.0.1 hello"
                if self.reply("HELO", 250, text, extended):
                    env["helo"] = arg.strip()
            elif verb == "AUTH":
                if arg.strip().upper() != "LOGIN":
                    self.send("504 only LOGIN is supported")
                    continue
                if not self.reply("AUTH", 334, base64.b64encode(b"Username:").decode()):
                    continue
                user = self.readline()
                if user is None:
                    self.send(TOO_LONG)
                    continue
                if not self.reply("AUTH_USER", 334, base64.b64encode(b"Password:").decode()):
                    continue
                password = self.readline()
                if password is None:
                    self.send(TOO_LONG)
                    continue
                try:
                    user = base64.b64decode(user, validate=True).decode("latin-1")
                    password = base64.b64decode(password, validate=True).decode("latin-1")
                except ValueError:
                    self.send("501 bad base64")
                    continue
                env["auth_user"], env["auth_password"] = user, password
                if args.user and (user != args.user or password != (args.password or "")):
                    self.send("535 authentication failed")
                    continue
                if self.reply("AUTH_PASS", 235, "authenticated"):
                    logged_in = True
            elif verb == "MAIL":
                if args.user and not logged_in:
                    self.send("530 authentication required")
                    continue
                if self.reply("MAIL", 250, "sender ok"):
                    env["mail_from"] = address_of(arg.partition(":")[2])
                    env["rcpt_to"] = []
            elif verb == "RCPT":
                if env["mail_from"] is None:
                    self.send("503 MAIL first")
                    continue
                if self.reply("RCPT", 250, "recipient ok"):
                    env["rcpt_to"].append(address_of(arg.partition(":")[2]))
            elif verb == "DATA":
                if not env["rcpt_to"]:
                    self.send("503 RCPT first")
                    continue
                if not self.reply("DATA", 354, "end data with <CR><LF>.<CR><LF>"):
                    continue
                data, too_long = self.read_data()
                if too_long:
                    self.send(TOO_LONG)
                    env["mail_from"], env["rcpt_to"] = None, []
                    continue
                # Stored before the reply goes out, so a client that has the
                # reply finds the message.
                fail = self.failure("END_DATA")
                if fail is None:
                    self.server.store(env, data)
                self.reply("END_DATA", 250, "message accepted", fail=fail)
                env["mail_from"], env["rcpt_to"] = None, []
            elif verb == "RSET":
                env["mail_from"], env["rcpt_to"] = None, []
                self.send("250 reset")
            elif verb == "NOOP":
                self.send("250 ok")
            elif verb == "QUIT":
                self.reply("QUIT", 221, "bye")
                return
            else:
                self.send("502 command not implemented")

    def read_data(self):
        """The message (dot-unstuffed) and whether a line of it was too long."""
        chunks = []
        too_long = False
        while True:
            line, ending, over = self.read_raw()
            if line == b".":
                break
            too_long = too_long or over
            if line.startswith(b".."):
                line = line[1:]
            chunks.append(line + ending)
        self.server.log.write({"session": self.session, "dir": "C",
                               "line": "<%d data bytes>" % sum(len(c) for c in chunks)})
        return b"".join(chunks), too_long


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--maildir", required=True)
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--log")
    p.add_argument("--control")
    p.add_argument("--bind", type=common.loopback_address, default="127.0.0.1")
    args = p.parse_args()
    server = Server(args)
    common.exit_when_stdin_closes()
    common.announce_port(server.server_address[1])
    server.serve_forever(poll_interval=0.5)


if __name__ == "__main__":
    main()
