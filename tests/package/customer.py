#!/usr/bin/env python3
"""A customer of the service at http://HOST:PORT/m/gjc2/, as the client speaks to it.

  customer.py HOST:PORT list N [TEXT]  fetches list.txt N times in a row; exits 0 when every
                                     fetch got status 200 with [ok] (and TEXT, when given)
  customer.py HOST:PORT order KEYWORD  asks for a code, then orders KEYWORD with it; exits 0
                                     when the order was taken
"""
import sys
import urllib.request

SEP = "[*]"


def escape(text):
    """The client's form escape: %XX for units up to 254, %uXXXX above."""
    keep = set("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_.!~*'()")
    units = text.encode("utf-16-le")
    out = []
    for i in range(0, len(units), 2):
        u = units[i] | units[i + 1] << 8
        c = chr(u)
        if c in keep:
            out.append(c)
        elif u <= 254:
            out.append("%%%02X" % u)
        else:
            out.append("%%u%04X" % u)
    return "".join(out)


def post(base, name, payload):
    body = ("id=" + escape(payload)).encode("ascii")
    request = urllib.request.Request(base + name, data=body, method="POST", headers={
        "Content-Type": "application/x-www-form-urlencoded"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        return reply.read().decode("gbk")


def main():
    base = "http://%s/m/gjc2/" % sys.argv[1]
    what = sys.argv[2]
    if what == "list":
        n = int(sys.argv[3])
        wanted = sys.argv[4] if len(sys.argv) > 4 else "[ok]"
        good = 0
        for _ in range(n):
            try:
                request = urllib.request.Request(base + "list.txt", data=b"id=", method="GET")
                with urllib.request.urlopen(request, timeout=10) as reply:
                    text = reply.read().decode("gbk")
                    good += reply.status == 200 and "[ok]" in text and wanted in text
            except OSError:
                pass
        print("%d of %d" % (good, n))
        return 0 if good == n else 1
    keyword = sys.argv[3]
    install_id = "package-test"
    reply = post(base, "tijiao.asp", SEP + "1" + SEP + "验证码6位" + SEP + "关键词" + SEP + "网址" +
                 SEP + "邮箱" + SEP + install_id + SEP)
    code = reply.split(SEP)[2] if "login_ok" in reply else ""
    if not code:
        print("no code: " + reply)
        return 1
    reply = post(base, "tijiao.asp", SEP.join(["", "2", code, keyword, "www.example.cn",
                                               "12345@qq.com", install_id, ""]))
    print(reply)
    return 0 if "login_ok" in reply else 1


sys.exit(main())
