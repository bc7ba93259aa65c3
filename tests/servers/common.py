# Pieces shared by the test servers: start-up handshake, request logs, control files.
# Every server binds a loopback address (127.0.0.1 unless --bind names another) on port 0.
import argparse
import ipaddress
import json
import os
import socket
import sys
import threading


def announce_port(port):
    """The fixture reads the chosen port from the first line of stdout."""
    sys.stdout.write("%d\n" % port)
    sys.stdout.flush()


def exit_when_stdin_closes():
    """A test process that dies closes our stdin; never outlive it."""

    def watch():
        try:
            while sys.stdin.buffer.read(65536):
                pass
        except Exception:
            pass
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


class JsonLog:
    """Appends one JSON object per line; each line is flushed before the
    request is answered so that a test sees it once its client returns."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, record):
        if not self.path:
            return
        line = json.dumps(record, ensure_ascii=True) + "\n"
        with self.lock:
            with open(self.path, "a", encoding="ascii") as f:
                f.write(line)


def read_control(path):
    """The control file is replaced atomically by the fixture, so a plain
    read sees either the old or the new rules; it is re-read per request."""
    if not path:
        return {}
    try:
        with open(path, "r", encoding="utf-8") as f:
            data = json.load(f)
        return data if isinstance(data, dict) else {}
    except (OSError, ValueError):
        return {}


def text(data):
    """Header bytes as text without ever failing on odd bytes."""
    return data.decode("latin-1")


def is_loopback_host(host):
    """Only loopback addresses may ever be contacted from a test server."""
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    if host.lower() == "localhost":
        return True
    # Names other than localhost are never resolved: a lookup could leave the machine.
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def loopback_address(value):
    """argparse type for --bind: only a numeric loopback address is allowed."""
    try:
        if ipaddress.ip_address(value).is_loopback:
            return value
    except ValueError:
        pass
    raise argparse.ArgumentTypeError("not a loopback address: %s" % value)


def family_of(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET
