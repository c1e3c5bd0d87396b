#!/usr/bin/env python3
"""Exits 0 when the configuration list served at a URL (GET with the body "id=", in the
client's code page windows-936) is the installed file (UTF-8 on disk)."""
import sys
import urllib.request

url, path = sys.argv[1], sys.argv[2]
request = urllib.request.Request(url, data=b"id=", method="GET")
with urllib.request.urlopen(request, timeout=10) as reply:
    served = reply.read().decode("gbk")
sys.exit(0 if served == open(path, encoding="utf-8").read() else 1)
