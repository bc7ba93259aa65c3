# FTP test server over pyftpdlib: serves a directory to anonymous and/or one named user.
#
# Usage: ftpd.py --root DIR [--bind ADDR] [--user NAME --password TEXT] [--no-anonymous]
#                [--log FILE] [--control FILE]
#
# Control file (re-read per command): {"fail": {"RETR": {"code": 550, "text": "..."}}}
# answers that command with the given reply instead of running it.
# The log file gets one JSON object per command: {"cmd": "RETR", "arg": "/a.bin"}.
import argparse
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


class Handler(FTPHandler):
    banner = "dvx test ftp ready"
    dvx_log = None
    dvx_control = None

    def pre_process_command(self, line, cmd, arg):
        # Logged one code point per byte, like the other servers' logs.
        raw = (arg or "").encode("utf-8", "surrogateescape")
        self.dvx_log.write({"cmd": cmd, "arg": common.text(raw)})
        fail = (common.read_control(self.dvx_control).get("fail") or {}).get(cmd)
        if isinstance(fail, dict):
            self.respond("%d %s" % (int(fail.get("code", 550)), fail.get("text", "Refused.")))
            return
        super().pre_process_command(line, cmd, arg)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--user")
    p.add_argument("--password", default="")
    p.add_argument("--no-anonymous", action="store_true")
    p.add_argument("--log")
    p.add_argument("--control")
    p.add_argument("--bind", type=common.loopback_address, default="127.0.0.1")
    args = p.parse_args()

    logging.basicConfig(level=logging.ERROR)
    authorizer = DummyAuthorizer()
    root = os.path.realpath(args.root)
    if args.user:
        authorizer.add_user(args.user, args.password, root, perm="elradfmwMT")
    if not args.no_anonymous:
        authorizer.add_anonymous(root)
    Handler.authorizer = authorizer
    Handler.dvx_log = common.JsonLog(args.log)
    Handler.dvx_control = args.control
    Handler.passive_ports = None
    # No penalty pause after a failed login: tests provoke them on purpose.
    Handler.auth_failed_timeout = 0
    Handler.permit_foreign_addresses = False
    server = FTPServer((args.bind, 0), Handler)
    server.max_cons = 64
    common.exit_when_stdin_closes()
    common.announce_port(server.socket.getsockname()[1])
    server.serve_forever(timeout=0.5, handle_exit=True)


if __name__ == "__main__":
    main()
