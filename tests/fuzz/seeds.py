# Writes the first seed corpora of the fuzz targets: python3 seeds.py tests/fuzz/corpus
# Each seed is one input in the layout that its target reads (see the target's source).
import os, sys
root = sys.argv[1]
def u16(s): return s.encode('utf-16-le', 'surrogatepass')
MARK = b'\xff\xfe'
def put(target, name, data):
    d = os.path.join(root, target); os.makedirs(d, exist_ok=True)
    open(os.path.join(d, name), 'wb').write(data)
inst = "2017/8/26 10:00:00*01234"
mode1 = "[*]1[*]验证码6位[*]关键词[*]网址[*]邮箱[*]" + inst + "[*]"
mode2 = "[*]2[*]ABC234[*]关键词[*]a.com[*]q@qq.com[*]" + inst + "[*]"
def esc(s):
    out = []
    b = s.encode('utf-16-le', 'surrogatepass')
    for i in range(0, len(b), 2):
        u = b[i] | b[i+1] << 8
        c = chr(u) if u < 128 else None
        if c and (c.isalnum() or c in "-_.!~*'()"):
            out.append(c)
        elif u <= 254:
            out.append('%%%02X' % u)
        else:
            out.append('%%u%04X' % u)
    return ''.join(out)
texts = {"kept": "a-Z_9.!~*'()", "space": " ", "plus": "+", "slash": "/", "percent": "%",
         "separator": "[*]", "lf": "\n", "crlf": "\r\n", "nul": "\0", "e_acute": "é",
         "y_diaeresis": "ÿ", "a_macron": "Ā", "euro": "€", "zhong": "中", "yan": "验",
         "emoji": "😀", "digit_after_long": "码6位", "bound": "\u00fe\u00ff\u0100",
         "mode1": mode1, "mode2": mode2, "feff": "\ufeffabc", "fffe": "\ufffe中A",
         "lone_high": "a\ud83db", "lone_low": "\ude00"}
for k, v in texts.items():
    put("escape_roundtrip", k, u16(v))
for k, v in [("mode1", mode1), ("mode2", mode2), ("space", "a b"), ("feff", "\ufeffabc"),
             ("fffe", "\ufffe中A"), ("fffe_d8", "\ufffe\u00d8"), ("emoji", "😀"), ("crlf", "50%\r\n")]:
    put("form_decode", k, ("id=" + esc(v)).encode())
put("form_decode", "others", b"a=1&id=x&b=2")
put("form_decode", "lower_hex", b"id=%e9%u4e2d+%U4E2D")
put("form_decode", "lone", b"id=%uD83D")
put("form_decode", "twice", b"id=1&id=1")
gbk = lambda s: s.encode('gbk')
put("codepage", "chinese", gbk("本软件已经升级，请下载新版后使用"))
put("codepage", "list", gbk("[ok][biaoti]关键词排名[biaoti][news]温馨提示[news]"))
put("codepage", "euro_and_cut", b"\x80abc\xb0")
put("codepage", "bad_trail", b"\x81\x20\xfe\xff\xa1\xa1")
put("codepage", "ascii", b"hello\r\n")
def tr(sep, to, s): return u16(sep) + MARK + u16(to) + MARK + u16(s)
put("text_rules", "reply", tr("[*]", "|", "[*]login_ok[*]ABC234[*]"))
put("text_rules", "list", tr("[news]", "", "[ok][news]notice\r\nline two[news][wz1]ad[wz1]"))
put("text_rules", "once", tr("[biaoti]", "x", "[ok][biaoti]title to the end"))
put("text_rules", "number", tr(" ", "", "  2017 08\t26\n.5e1x"))
put("text_rules", "hex", tr("&H", "", "&H1F"))
put("text_rules", "blanks", tr("  ", " ", "   a  b   "))
put("text_rules", "version", tr("[banben]", "", "[banben]20170826.5[banben]"))
def pr(vals, reply): return b''.join(u16(v) + MARK for v in vals) + u16(reply)
put("protocol", "ok", pr([inst, "ABC234", "关键词", "a.com"], "[*]login_ok[*]ABC234[*]"))
put("protocol", "err", pr([inst, "1", "k", "s"], "[*]login_err[*]"))
put("protocol", "ok_alone", pr(["", "", "", ""], "login_ok"))
put("protocol", "both", pr(["id", "c", "k[*]x", "s"], "login_ok[*]login_err[*]CODE"))
put("protocol", "empty_code", pr(["id", "c", "k", "s"], "[*]login_ok[*][*]"))
put("protocol", "upper", pr(["id", "c", "k", "s"], "[*]LOGIN_OK[*]X[*]"))
for k, v in [("abc", "006100620063"), ("zero", "0000"), ("marks", "!\"#$%&'()*+,-./"[:12]),
             ("high", "?;:9"), ("five", "00000"), ("chinese", "b0a1d6d0"), ("blank", "    ")]:
    put("jiemi_china", k, u16(v))
def ls(moshi, keep, text): return bytes([moshi]) + u16(keep) + MARK + u16(text)
put("lists", "two", ls(2, "0123456789", "12,05 7 99 05;100"))
put("lists", "none", ls(3, "x", "no digits"))
put("lists", "three", ls(3, "", "5 05 005"))
put("lists", "five", ls(5, "0123456789 ", "99999 00000"))
put("lists", "one", ls(1, "0123456789", "0 3 7"))
put("lists", "only_str", ls(0, "0123456789", "a1,b22;;3"))
put("lists", "six", ls(6, "0", "123456 999999"))
put("lists", "long", ls(12, "0", "123456789012"))
def zd(pairs, dims, typ, bounds, table):
    h = bytes([pairs - 2, dims - 1, typ])
    for lo, ext in bounds: h += bytes([(lo * 4) & 0xff, ext])
    return h + u16(table)
put("zidian_pk10", "two", zd(2, 2, 0, [(0, 11), (0, 11)], "0102\r\n0310"))
put("zidian_pk10", "blank", zd(2, 2, 1, [(0, 11), (0, 11)], "01 02\r\n0102\r\n"))
put("zidian_pk10", "beyond", zd(2, 2, 2, [(0, 5), (0, 5)], "0102\r\n0910\r\n0304"))
put("zidian_pk10", "three", zd(3, 3, 0, [(0, 11), (0, 11), (0, 11)], "010203\r\n1x0704"))
put("zidian_pk10", "four", zd(4, 4, 0, [(0, 7), (0, 7), (0, 7), (0, 7)], "01020304\n05060701"))
put("zidian_pk10", "wrong_dims", zd(4, 2, 0, [(0, 11), (0, 11)], "01020304"))
put("zidian_pk10", "negative", zd(2, 2, 0, [(-8, 11), (-3, 4)], "-1-2\r\n&H01"))
def hr(shape, piece, b): return bytes([shape, piece]) + b
CH = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
put("http_reply", "overflow", hr(0, 0, CH + b"1\r\na\r\n7fffffffffffffff\r\n" + b"x" * 64))
put("http_reply", "length", hr(0, 3, b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"))
put("http_reply", "chunked", hr(2, 1, CH + b"3\r\nin \r\n6;x=y\r\nchunks\r\n0\r\n\r\n"))
put("http_reply", "until_close", hr(1, 7, b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end"))
put("http_reply", "redirect", hr(0, 5, b"HTTP/1.1 302 Found\r\nLocation: /target\r\n\r\n"))
put("http_reply", "continue", hr(0, 2, b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
put("http_reply", "disagree", hr(0, 9, b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"))
put("http_reply", "notfound", hr(1, 4, b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"))
put("http_reply", "gbk", hr(1, 4, b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=GBK\r\n\r\n" + gbk("[ok][news]温馨提示[news]")))
# Route: 0 list, 1 showcase page, 2 usage report, 3 submission protocol, 4 none of them.
def sr(route, body): return bytes([route]) + body
put("server_request", "list", sr(0, b"id="))
put("server_request", "pic", sr(1, b""))
put("server_request", "ip", sr(2, ("id=" + esc(inst)).encode()))
put("server_request", "ip_empty", sr(2, b"id="))
put("server_request", "code", sr(3, ("id=" + esc(mode1)).encode()))
put("server_request", "submit_live", sr(3, ("id=" + esc("[*]2[*]@[*]关键词[*]a.com[*]q@qq.com[*]" + inst + "[*]")).encode()))
put("server_request", "submit_wrong", sr(3, ("id=" + esc(mode2)).encode()))
put("server_request", "submit_long", sr(3, ("id=" + esc("[*]2[*]@[*]" + "k" * 101 + "[*]a.com[*]q@qq.com[*]" + inst + "[*]")).encode()))
put("server_request", "extra_piece", sr(3, ("id=" + esc("[*]2[*]@[*]k[*]x[*]a.com[*]q@qq.com[*]" + inst + "[*]")).encode()))
put("server_request", "malformed", sr(3, b"id=%uD800"))
put("server_request", "no_field", sr(3, b"x=1"))
put("server_request", "other", sr(4, b"id=x"))
