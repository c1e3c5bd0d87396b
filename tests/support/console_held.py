#!/usr/bin/env python3
"""The operator at the console while it is attacked, as held_connections.py holds the
service: every connection place the attackers can get held from many sources (silent and
trickling, reopened as each is cut), and a flood of wrong logins. The operator, logged in
once before, loads a page with the session and logs in again with the browser's device
cookie, each on a fresh connection, as a browser would.

  console_held.py --port P --operator ADDR --password PW hold --sources ADDR,... --per-source N
  console_held.py --port P --operator ADDR --password PW flood [--logins 32] [--from ADDR,...]

Prints one JSON line. hold: the rounds, how many were served, how many within 2 s, the
slowest, how many held connections the server cut. flood: the page loads' median and
slowest, alone and under the flood, and the flood's replies by status.
"""
import argparse
import json
import socket
import statistics
import sys
import threading
import time
import urllib.parse

from held_connections import Holder, family_of, held_rounds


def exchange(host, port, source, method, path, cookies=None, body=None, timeout=10.0):
    """One request on a fresh connection: (status, Set-Cookie pairs); status 0 when none came."""
    head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    if cookies:
        head += "Cookie: " + "; ".join(f"{k}={v}" for k, v in cookies.items()) + "\r\n"
    data = b""
    if body is not None:
        data = body.encode()
        head += ("Content-Type: application/x-www-form-urlencoded\r\n"
                 f"Content-Length: {len(data)}\r\n")
    got = b""
    with socket.socket(family_of(source), socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        try:
            s.bind((source, 0))
            s.connect((host, port))
            s.sendall(head.encode() + b"\r\n" + data)
            while b"\r\n\r\n" not in got:
                part = s.recv(65536)
                if not part:
                    break
                got += part
        except OSError:
            return 0, {}
    lines = got.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    first = lines[0].split()
    status = int(first[1]) if len(first) > 1 and first[1].isdigit() else 0
    set_cookies = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "set-cookie":
            pair = value.strip().split(";", 1)[0]
            k, _, v = pair.partition("=")
            set_cookies[k] = v
    return status, set_cookies


class Operator:
    def __init__(self, host, port, source, password):
        self.host, self.port, self.source, self.password = host, port, source, password
        self.cookies = {}

    def log_in(self, timeout=10.0):
        body = "username=admin&password=" + urllib.parse.quote(self.password)
        status, got = exchange(self.host, self.port, self.source, "POST", "/login",
                               self.cookies, body, timeout)
        self.cookies.update(got)
        return status

    def page(self, timeout=10.0):
        start = time.monotonic()
        status, _ = exchange(self.host, self.port, self.source, "GET", "/orders", self.cookies,
                             timeout=timeout)
        return status, time.monotonic() - start

    def round(self, timeout):
        """A page load, then a login with the device cookie: served when both are."""
        start = time.monotonic()
        ok = self.page(timeout)[0] == 200 and self.log_in(timeout) == 303
        return ok, time.monotonic() - start


def hold(o, operator):
    return held_rounds(Holder(o.host, o.port, o.sources.split(","), o.per_source), o.rounds,
                       o.spacing, o.warm, lambda n: operator.round(o.timeout))


def pages(operator, n, timeout):
    times = []
    for _ in range(n):
        status, took = operator.page(timeout)
        times.append(took if status == 200 else float("inf"))
    return times


def flood(o, operator):
    alone = pages(operator, o.rounds, o.timeout)
    statuses = {}
    lock = threading.Lock()
    stop = threading.Event()

    sources = o.flood_from.split(",")

    def attacker(n):
        # Wrong logins one after another, as many at once as there are attackers.
        while not stop.is_set():
            status, _ = exchange(o.host, o.port, sources[n % len(sources)], "POST", "/login",
                                 None, "username=admin&password=wrong-guess", o.timeout)
            with lock:
                statuses[status] = statuses.get(status, 0) + 1

    threads = [threading.Thread(target=attacker, args=(n,)) for n in range(o.logins)]
    for t in threads:
        t.start()
    try:
        time.sleep(0.3)
        under = pages(operator, o.rounds, o.timeout)
    finally:
        stop.set()
        for t in threads:
            t.join()

    def summary(times):
        finite = [x for x in times if x != float("inf")]
        return {"served": len(finite), "median_ms": round(1000 * statistics.median(finite), 1)
                if finite else None, "slowest_ms": round(1000 * max(finite), 1) if finite else None}

    return {"rounds": o.rounds, "alone": summary(alone), "flood": summary(under),
            "logins": o.logins, "statuses": {str(k): v for k, v in sorted(statuses.items())}}


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--host", default=None)
    a.add_argument("--port", type=int, required=True)
    a.add_argument("--operator", required=True)
    a.add_argument("--password", required=True)
    a.add_argument("--rounds", type=int, default=10)
    a.add_argument("--spacing", type=float, default=0.1)
    a.add_argument("--warm", type=float, default=2.0)
    a.add_argument("--timeout", type=float, default=10.0)
    sub = a.add_subparsers(dest="mode", required=True)
    h = sub.add_parser("hold")
    h.add_argument("--sources", required=True)
    h.add_argument("--per-source", type=int, required=True)
    f = sub.add_parser("flood")
    f.add_argument("--logins", type=int, default=32)
    f.add_argument("--from", dest="flood_from", default="127.0.0.7")
    o = a.parse_args()
    o.host = o.host or ("::1" if ":" in o.operator else "127.0.0.1")
    operator = Operator(o.host, o.port, o.operator, o.password)
    # Logged in once before the attack: the browser has its session and device cookie.
    if operator.log_in() != 303:
        print(json.dumps({"error": "the operator could not log in"}))
        sys.exit(1)
    print(json.dumps(hold(o, operator) if o.mode == "hold" else flood(o, operator)))


if __name__ == "__main__":
    main()
