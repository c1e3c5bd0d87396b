#!/usr/bin/env python3
"""A loopback stand-in for the service used by the real-process tests: answers list.txt,
ip.asp, tijiao.asp and pic_show.html, and logs one line per request to a file."""
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

host, port, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
LIST = "[ok][biaoti]recorder[biaoti]".encode("gbk")


class Handler(BaseHTTPRequestHandler):
    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(log_path, "a") as log:
            log.write(f"{self.command} {self.path} {body.decode('ascii', 'replace')}\n")
        name = self.path.rsplit("/", 1)[-1]
        reply = {"list.txt": LIST, "tijiao.asp": b"[*]login_ok[*]ABC123[*]",
                 "pic_show.html": b"<html><body>showcase</body></html>"}.get(name, b"")
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_GET = do_POST = _answer

    def log_message(self, *args):
        pass


ThreadingHTTPServer((host, port), Handler).serve_forever()
