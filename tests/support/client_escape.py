"""The client's own escape of a form value, for the scripts that speak to the server as a
customer's client does: ASCII letters, digits and @*_+-./ stay, other units up to U+00FF
become %XX, the rest %uXXXX."""

SAFE = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@*_+-./")


def escape(text):
    out = []
    for ch in text:
        if ch in SAFE:
            out.append(ch)
        elif ord(ch) < 256:
            out.append("%%%02X" % ord(ch))
        else:
            out.append("%%u%04X" % ord(ch))
    return "".join(out)
