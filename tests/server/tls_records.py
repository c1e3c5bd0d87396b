#!/usr/bin/env python3
"""The TLS records of the https replies, read off the wire: a small reply on a kept-alive
connection comes whole in one record, and without delay (the kernel's corked socket held
such a record for 200 ms once); a large one, and replies to requests sent before the
previous reply was read, come whole too, in as many records as they take. And a client
that stops halfway through its handshake costs the server no processor time meanwhile.

  tls_records.py --server VELMORA_SERVER --content CONTENT_DIR
"""
import argparse
import os
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

# rows: name, TLS version, file, requests sent at once, requests in a row, most records
# a reply may take (None: any)
CASES = [
    ("small reply, TLS 1.2", ssl.TLSVersion.TLSv1_2, "list.txt", 1, 5, 1),
    ("small reply, TLS 1.3", ssl.TLSVersion.TLSv1_3, "list.txt", 1, 5, None),
    ("large reply, TLS 1.2", ssl.TLSVersion.TLSv1_2, "pic_show.html", 1, 3, None),
    ("three sent at once, TLS 1.2", ssl.TLSVersion.TLSv1_2, "list.txt", 3, 2, None),
]
# A reply is late past this: a corked record waits 200 ms for the kernel to send it.
LATE_S = 0.15


class Wire:
    """A TLS client over a socket, counting the application-data records that come in."""

    def __init__(self, port, version):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.minimum_version = ctx.maximum_version = version
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.inc, self.out)
        self.pending = b""  # raw bytes of a record not yet whole
        self.records = 0
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                self.feed(self.sock.recv(65536))
        self.flush()

    def flush(self):
        data = self.out.read()
        if data:
            self.sock.sendall(data)

    def feed(self, data):
        if not data:
            raise EOFError("the server closed the connection")
        self.pending += data
        while len(self.pending) >= 5:
            size = int.from_bytes(self.pending[3:5], "big")
            if len(self.pending) < 5 + size:
                break
            if self.pending[0] == 23:
                self.records += 1
            self.pending = self.pending[5 + size:]
        self.inc.write(data)

    def send(self, data):
        self.tls.write(data)
        self.flush()

    def reply(self, got=b""):
        """One whole reply (by its Content-Length) and what came after it."""
        while True:
            head, sep, rest = got.partition(b"\r\n\r\n")
            if sep:
                length = int([line.split(b":")[1] for line in head.split(b"\r\n")
                              if line.lower().startswith(b"content-length:")][0])
                if len(rest) >= length:
                    return head, rest[:length], rest[length:]
            try:
                got += self.tls.read(65536)
                continue
            except ssl.SSLWantReadError:
                pass
            ready, _, _ = select.select([self.sock], [], [], 5)
            if not ready:
                raise TimeoutError("no whole reply in 5 s")
            self.feed(self.sock.recv(65536))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def half_handshake_cost(port, pid, hold_s=1.0):
    """The server's processor time while a client that sent its hello says nothing more."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(inc, out)
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        sock.sendall(out.read())
        time.sleep(0.2)  # the server's answer is out: from here on it waits
        before = cpu_seconds(pid)
        time.sleep(hold_s)
        return cpu_seconds(pid) - before


def request(path):
    return ("GET /m/gjc2/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()


def run_case(port, served, case):
    name, version, path, at_once, in_row, most = case
    want = served[path]
    wire = Wire(port, version)
    problems = []
    for _ in range(in_row):
        before = wire.records
        started = time.monotonic()
        wire.send(request(path) * at_once)
        rest = b""
        for _ in range(at_once):
            head, body, rest = wire.reply(rest)
            if not head.startswith(b"HTTP/1.1 200"):
                problems.append("%s: %s" % (name, head.split(b"\r\n")[0]))
            elif body != want:
                problems.append("%s: %d bytes, not the file's %d" % (name, len(body), len(want)))
        took = time.monotonic() - started
        if most is not None and wire.records - before > most * at_once:
            problems.append("%s: %d records for a reply" % (name, wire.records - before))
        if path == "list.txt" and took > LATE_S:
            problems.append("%s: a reply took %.0f ms" % (name, took * 1000))
    wire.sock.close()
    return problems


def free_ports(count):
    """Loopback ports below the ephemeral range, free now, bound together so that they differ."""
    held = []
    for port in range(24400, 24600):
        if len(held) == count:
            break
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            held.append(s)
        except OSError:
            s.close()
    ports = [s.getsockname()[1] for s in held]
    for s in held:
        s.close()
    if len(ports) < count:
        raise SystemExit("no free ports")
    return ports


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--content", required=True)
    a = ap.parse_args()
    work = tempfile.mkdtemp()
    server = None
    try:
        content = os.path.join(work, "content")
        shutil.copytree(a.content, content)
        # A showcase page larger than one gathered reply: a comment pads it to 40 KiB.
        with open(os.path.join(content, "pic_show.html"), "ab") as f:
            f.write(b"<!-- " + b"x" * 40000 + b" -->\n")
        key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "30", "-subj", "/CN=127.0.0.1"], check=True,
                       capture_output=True)
        os.chmod(key, 0o600)
        port, plain = free_ports(2)
        log = open(os.path.join(work, "server.log"), "w")
        server = subprocess.Popen(
            [a.server, "--listen", "127.0.0.1:%d" % plain, "--tls-listen", "127.0.0.1:%d" % port, "--tls-cert", cert,
             "--tls-key", key, "--db", os.path.join(work, "db.sqlite"), "--content", content],
            stdout=log, stderr=log,
            env=dict(os.environ, VELMORA_SERVER_CONFIG=os.path.join(work, "none.conf")))
        # Both listeners are up once the server says so for the second.
        deadline = time.monotonic() + 10
        while b"listening on https" not in open(log.name, "rb").read():
            if server.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the server did not start: " + open(log.name).read())
            time.sleep(0.05)
        # The bytes as served (in the content's code page), over plain http.
        served = {path: urllib.request.urlopen(
            "http://127.0.0.1:%d/m/gjc2/%s" % (plain, path), timeout=5).read()
            for path in ("list.txt", "pic_show.html")}
        problems = []
        for case in CASES:
            problems += run_case(port, served, case)
        # A worker that spun while a handshake waited used most of a processor.
        cost = half_handshake_cost(port, server.pid)
        if cost > 0.2:
            problems.append("a half-done handshake cost %.2f s of processor time in 1 s" % cost)
        for p in problems:
            print("FAIL: " + p)
        print("tls_records: %s" % ("ok" if not problems else "%d problems" % len(problems)))
        return 1 if problems else 0
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
