#!/usr/bin/python3
"""An SMTP submission server on 127.0.0.1 for the notifier's tests.

TLS from the first byte (as on port 465) or STARTTLS required before anything else (as on
587), with the certificate the test made; a login is required. Each mail is kept in the
output folder as it arrived (envelope lines, a blank line, the message). Prints "ready"
once it listens and ends when its standard input closes.
"""
import argparse
import pathlib
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--mode", choices=["implicit", "starttls"], required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--out", required=True)
    a = p.parse_args()
    out = pathlib.Path(a.out)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)

    class Keep:
        async def handle_DATA(self, server, session, envelope):
            n = len(list(out.iterdir()))
            head = "MAIL FROM:%s\nRCPT TO:%s\nAUTH:%s\n\n" % (
                envelope.mail_from, ",".join(envelope.rcpt_tos), "yes" if session.authenticated else "no")
            (out / ("%04d.eml" % n)).write_bytes(head.encode() + envelope.original_content)
            return "250 OK"

    def login(server, session, envelope, mechanism, data):
        good = isinstance(data, LoginPassword) and data.login == a.user.encode() and \
            data.password == a.password.encode()
        return AuthResult(success=good, handled=False)

    common = dict(hostname="127.0.0.1", port=a.port, authenticator=login, auth_required=True)
    if a.mode == "implicit":
        # Already TLS: a login needs nothing more.
        c = Controller(Keep(), ssl_context=ctx, auth_require_tls=False, **common)
    else:
        c = Controller(Keep(), tls_context=ctx, require_starttls=True, auth_require_tls=True,
                       **common)
    c.start()
    print("ready", flush=True)
    sys.stdin.read()
    c.stop()


if __name__ == "__main__":
    main()
