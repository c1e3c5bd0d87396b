#!/usr/bin/env python3
"""velmora_server against nginx on the same cores, over https and plain http, in wrk's two
modes: kept alive, and one request per connection (Connection: close). Both servers speak
the same protocols (TLS 1.2 and 1.3), the same suites in the same order (the server's),
the same groups, with the same certificate, and serve the same bytes of list.txt. Both are
pinned with taskset to the same cores; wrk runs on others. Prints, per row, each server's
rate (median of the runs, lowest-highest), the ratio to nginx, and each server's processor
time per request (user + system, all threads and worker processes, from /proc). The ratios
are the medians of the runs' own ratios, each run's two servers measured one after the other.

Targets: https kept alive >= 1.00x nginx's rate; plain http close mode processor time per
request <= nginx's (ratio <= 1.00). Exit 1 when a target is missed.

  bench/https_vs_nginx.py [--seconds 5] [--runs 3] [--cores 8] [--wrk-cores 6] [--conns 64]
                          [--key ec|rsa]
                          [--only ROW[,ROW]] [--exe PATH]

Rows: https-keep, https-close, http-close, http-keep. Ports are below 32768, on 127.0.0.1.
Needs wrk and nginx (scripts/setup installs both).
"""
import argparse
import os
import random
import re
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The server's suites, as OpenSSL names them, in the server's order, and its groups.
SUITES = ("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305")
GROUPS = "X25519:prime256v1:secp384r1"
ROWS = {  # name: (scheme, close?, target)
    "https-keep": ("https", False, "rate"),
    "https-close": ("https", True, None),
    "http-close": ("http", True, "cpu"),
    "http-keep": ("http", False, None),
}
HZ = os.sysconf("SC_CLK_TCK")


def free_port():
    for _ in range(200):
        p = random.randrange(20000, 30000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", p))
                return p
            except OSError:
                pass
    raise SystemExit("no free port")


def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nothing listens on %d" % port)


def cpu_ticks(pid):
    """User and system ticks of a process and its children (nginx's workers)."""
    pids = [pid]
    try:
        out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
        pids += [int(x) for x in out.split()]
    except OSError:
        pass
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def wrk(url, conns, close, seconds, threads, cpus, pid):
    before = cpu_ticks(pid)
    cmd = ["taskset", "-c", cpus, "wrk", "-t", str(threads), "-c", str(conns),
           "-d", "%ds" % seconds]
    if close:
        cmd += ["-H", "Connection: close"]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    after = cpu_ticks(pid)
    n = int(re.search(r"(\d+) requests in", out).group(1))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors += int(bad.group(1)) if bad else 0
    return rate, errors, (after - before) * 1e6 / HZ / max(n, 1)


def make_pair(tmp, key):
    pem, keyfile = os.path.join(tmp, "bench.pem"), os.path.join(tmp, "bench.key")
    alg = (["-newkey", "rsa:2048"] if key == "rsa"
           else ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"])
    subprocess.run(["openssl", "req", "-x509", *alg, "-nodes", "-keyout", keyfile, "-out", pem,
                    "-days", "30", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True,
                   capture_output=True)
    os.chmod(keyfile, 0o600)
    return pem, keyfile


def start_velmora(exe, tmp, cpus, pem, key, procs):
    plain, tls = free_port(), free_port()
    log = open(os.path.join(tmp, "velmora.log"), "w")
    p = subprocess.Popen(["taskset", "-c", cpus, exe, "--listen", "127.0.0.1:%d" % plain,
                          "--tls-listen", "127.0.0.1:%d" % tls, "--tls-cert", pem,
                          "--tls-key", key, "--db", os.path.join(tmp, "bench.sqlite"),
                          "--quiet"], stdout=log, stderr=log,
                         env=dict(os.environ, VELMORA_SERVER_CONFIG=tmp + "/none.conf"))
    procs.append(p)
    wait_port(plain)
    wait_port(tls)
    return p, plain, tls


def start_nginx(tmp, cpus, workers, pem, key, procs):
    plain, tls = free_port(), free_port()
    d = os.path.join(tmp, "nginx")
    os.makedirs(d + "/logs", exist_ok=True)
    user = "user root;" if os.getuid() == 0 else ""
    conf = f"""{user}
worker_processes {workers};
pid {d}/nginx.pid;
error_log {d}/logs/error.log;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    sendfile on;
    tcp_nodelay on;
    keepalive_requests 1000000000;
    types {{ "text/plain; charset=GBK" txt; }}
    server {{
        listen 127.0.0.1:{plain};
        listen 127.0.0.1:{tls} ssl;
        ssl_certificate {pem};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_ciphers {SUITES};
        ssl_prefer_server_ciphers on;
        ssl_ecdh_curve {GROUPS};
        root {tmp}/root;
    }}
}}
"""
    with open(d + "/nginx.conf", "w") as f:
        f.write(conf)
    p = subprocess.Popen(["taskset", "-c", cpus, "/usr/sbin/nginx", "-e", d + "/logs/error.log",
                          "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"])
    procs.append(p)
    wait_port(plain)
    wait_port(tls)
    return p, plain, tls


def fetch(url, context=None):
    with urllib.request.urlopen(url, context=context) as r:
        return r.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cores", type=int, default=8)
    ap.add_argument("--wrk-cores", type=int, default=6)
    ap.add_argument("--conns", type=int, default=64)
    ap.add_argument("--key", choices=("ec", "rsa"), default="ec")
    ap.add_argument("--only", default=",".join(ROWS))
    ap.add_argument("--exe", default=os.path.join(
        os.environ.get("VELMORA_BUILD_DIR", os.path.join(ROOT, "build")),
        "server", "velmora_server"))
    a = ap.parse_args()
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < a.cores + 2:
        raise SystemExit("needs %d processors: %d for the servers, 2 or more for wrk"
                         % (a.cores + 2, a.cores))
    server_cpus = ",".join(map(str, cpus[:a.cores]))
    # wrk on every other processor (at most --wrk-cores): with too few it is the bottleneck,
    # and the rows then measure wrk, not the servers.
    wrk_list = cpus[a.cores:a.cores + a.wrk_cores]
    wrk_cpus = ",".join(map(str, wrk_list))
    tmp = tempfile.mkdtemp(prefix="https-bench-")
    # wrk and nginx take OpenSSL's defaults, not a machine's own policy.
    with open(tmp + "/openssl.cnf", "w") as f:
        f.write("openssl_conf = bench_init\n[bench_init]\n")
    os.environ["OPENSSL_CONF"] = tmp + "/openssl.cnf"
    procs = []
    try:
        pem, key = make_pair(tmp, a.key)
        ours, v_plain, v_tls = start_velmora(a.exe, tmp, server_cpus, pem, key, procs)
        os.makedirs(tmp + "/root/m/gjc2")
        body = fetch("http://127.0.0.1:%d/m/gjc2/list.txt" % v_plain)
        with open(tmp + "/root/m/gjc2/list.txt", "wb") as f:
            f.write(body)
        theirs, n_plain, n_tls = start_nginx(tmp, server_cpus, a.cores, pem, key, procs)
        ctx = ssl.create_default_context(cafile=pem)
        for port in (v_tls, n_tls):
            if fetch("https://127.0.0.1:%d/m/gjc2/list.txt" % port, ctx) != body:
                raise SystemExit("127.0.0.1:%d does not serve the same list.txt" % port)
        ports = {"velmora": (ours.pid, v_plain, v_tls), "nginx": (theirs.pid, n_plain, n_tls)}
        print("servers on cpus %s (nginx %d workers), wrk -t%d on cpus %s, -c%d, %ds x %d runs, "
              "%s certificate, %d bytes" % (server_cpus, a.cores, len(wrk_list), wrk_cpus,
                                            a.conns, a.seconds, a.runs, a.key, len(body)))
        print("%-12s %-24s %-24s %6s %6s %13s %6s" % ("row", "velmora req/s (min-max)",
              "nginx req/s (min-max)", "ratio", "errors", "cpu-us/req v/n", "ratio"))
        missed = []
        for row in a.only.split(","):
            scheme, close, target = ROWS[row]
            got = {"velmora": [], "nginx": []}
            for _ in range(a.runs):
                for name, (pid, plain, tls) in ports.items():
                    url = "%s://127.0.0.1:%d/m/gjc2/list.txt" % (
                        scheme, tls if scheme == "https" else plain)
                    got[name].append(wrk(url, a.conns, close, a.seconds, len(wrk_list),
                                         wrk_cpus, pid))
            med = {n: statistics.median(r for r, _, _ in v) for n, v in got.items()}
            cpu = {n: statistics.median(u for _, _, u in v) for n, v in got.items()}
            span = {n: "%.0f (%.0f-%.0f)" % (med[n], min(r for r, _, _ in v),
                                             max(r for r, _, _ in v)) for n, v in got.items()}
            errors = "%d/%d" % tuple(sum(e for _, e, _ in got[n]) for n in ("velmora", "nginx"))
            # The servers take turns, so each run's pair met the same load of the machine:
            # the ratios are taken pair by pair, and their median is the row's.
            pairs = list(zip(got["velmora"], got["nginx"]))
            ratio = statistics.median(v[0] / n[0] for v, n in pairs)
            cpu_ratio = statistics.median(v[2] / n[2] for v, n in pairs)
            print("%-12s %-24s %-24s %6.2f %6s %6.1f/%-6.1f %6.2f" % (
                row, span["velmora"], span["nginx"], ratio, errors, cpu["velmora"],
                cpu["nginx"], cpu_ratio), flush=True)
            if target == "rate" and ratio < 1.0:
                missed.append("%s: %.2fx nginx's rate, target 1.00x" % (row, ratio))
            if target == "cpu" and cpu_ratio > 1.0:
                missed.append("%s: %.2fx nginx's processor time per request, target <= 1.00x"
                              % (row, cpu_ratio))
        for m in missed:
            print("missed: " + m)
        return 1 if missed else 0
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    sys.exit(main())
