#!/usr/bin/env python3
"""Holds every connection place of a server from many addresses while customers do their
rounds, as a hostile peer would: half of the held connections send nothing, half trickle a
header byte a second, and each one the server closes is opened again at once. A customer's
round is what the client does at start: list.txt, ip.asp and a code request, each on a
fresh connection, each taken on its first try.

  held_connections.py --port P --sources ADDR,... --per-source N --customer ADDR
                      [--rounds R] [--spacing S] [--warm S] [--timeout S]

Prints one JSON line: the rounds, how many were served, how many within 2 s, the slowest,
and how many held connections the server cut.
"""
import argparse
import json
import os
import sys
import resource
import selectors
import socket
import threading
import time

from client_escape import escape


def family_of(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


class Holder:
    """The hostile peer: keeps `per` connections open from each source."""

    def __init__(self, host, port, sources, per):
        self.host, self.port = host, port
        self.sel = selectors.DefaultSelector()
        self.state = {}
        self.stop = threading.Event()
        self.cut = 0
        for src in sources:
            for i in range(per):
                self.open(src, "trickle" if i % 2 else "silent")

    def open(self, src, mode):
        s = socket.socket(family_of(src), socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((src, 0))
            s.connect_ex((self.host, self.port))
        except OSError:
            s.close()
            return
        self.sel.register(s, selectors.EVENT_READ)
        # source, mode, when the next byte goes, bytes sent
        self.state[s] = [src, mode, time.monotonic() + 0.2, 0]

    def run(self):
        head = b"GET /m/gjc2/list.txt HTTP/1.1\r\nHost: x\r\nX-Wait: "
        while not self.stop.is_set():
            for key, _ in self.sel.select(timeout=0.1):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    src, mode = self.state.pop(s)[:2]
                    self.sel.unregister(s)
                    s.close()
                    self.cut += 1
                    self.open(src, mode)
            now = time.monotonic()
            for s, st in list(self.state.items()):
                if st[1] != "trickle" or now < st[2]:
                    continue
                st[2] = now + 1.0
                piece = head[st[3]:st[3] + 1] if st[3] < len(head) else b"a"
                try:
                    st[3] += s.send(piece)
                except OSError:
                    pass
        for s in list(self.state):
            s.close()


def exchange(host, port, source, request, timeout):
    """One request on a fresh connection: the status, or 0 when none came."""
    with socket.socket(family_of(source), socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        try:
            s.bind((source, 0))
            s.connect((host, port))
            s.sendall(request)
            got = b""
            while b"\r\n" not in got:
                part = s.recv(4096)
                if not part:
                    break
                got += part
        except OSError as e:
            if os.environ.get("HELD_DEBUG"):
                print("exchange:", repr(e), file=sys.stderr)
            return 0
    line = got.split(b"\r\n", 1)[0].split()
    return int(line[1]) if len(line) > 1 and line[1].isdigit() else 0


def post(path, body):
    return (f"POST /m/gjc2/{path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {len(body)}\r\n\r\n{body}").encode()


def customer_round(host, port, source, n, timeout):
    install = f"held-test-{n}"
    code = "[*]1[*]验证码6位[*]关键词[*]网址[*]邮箱[*]" + install + "[*]"
    steps = [b"GET /m/gjc2/list.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
             post("ip.asp", "id=" + escape(install)),
             post("tijiao.asp", "id=" + escape(code))]
    start = time.monotonic()
    ok = all(exchange(host, port, source, r, timeout) == 200 for r in steps)
    return ok, time.monotonic() - start


def held_rounds(holder, rounds, spacing, warm, one_round):
    """`rounds` of one_round(n) -> (ok, seconds) while `holder` holds its connections: the
    summary that the scripts print."""
    t = threading.Thread(target=holder.run)
    t.start()
    try:
        # Long enough for every place to be taken and the held ones to age.
        time.sleep(warm)
        times = []
        for n in range(rounds):
            ok, took = one_round(n)
            times.append(took if ok else float("inf"))
            time.sleep(spacing)
    finally:
        holder.stop.set()
        t.join()
    finite = [x for x in times if x != float("inf")]
    return {"rounds": rounds, "served": len(finite),
            "within_2s": sum(1 for x in times if x <= 2.0),
            "slowest_s": round(max(finite), 3) if finite else None, "held_cut": holder.cut}


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--host", default=None)
    a.add_argument("--port", type=int, required=True)
    a.add_argument("--sources", required=True)
    a.add_argument("--per-source", type=int, required=True)
    a.add_argument("--customer", required=True)
    a.add_argument("--rounds", type=int, default=25)
    a.add_argument("--spacing", type=float, default=0.1)
    a.add_argument("--warm", type=float, default=2.0)
    a.add_argument("--timeout", type=float, default=10.0)
    o = a.parse_args()
    sources = o.sources.split(",")
    host = o.host or ("::1" if ":" in o.customer else "127.0.0.1")
    want = len(sources) * o.per_source + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, want)), hard))
    summary = held_rounds(Holder(host, o.port, sources, o.per_source), o.rounds, o.spacing,
                          o.warm,
                          lambda n: customer_round(host, o.port, o.customer, n, o.timeout))
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
