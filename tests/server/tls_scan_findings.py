#!/usr/bin/env python3
"""What testssl.sh (its --jsonfile) and sslscan (its --xml) find at medium or above, one
line each; exit 1 when there is any, or when a scan is missing what every scan of a TLS
listener reports (a scan that could not run finds nothing either).

  tls_scan_findings.py testssl FILE.json
  tls_scan_findings.py sslscan FILE.xml

The certificate's own findings (self-signed, no revocation address, its validity) are left
out: the test's certificate is a throw-away one of its own.
"""
import json
import sys
import xml.etree.ElementTree as ET

SEVERE = {"MEDIUM", "HIGH", "CRITICAL"}
# Ids every scan of ours reports, whatever it finds: protocols, cipher order, two
# vulnerabilities. Without them the scan did not look.
TESTSSL_SEEN = {"SSLv2", "TLS1", "TLS1_2", "TLS1_3", "cipher_order", "heartbleed",
                "secure_client_renego", "PFS"}
SSLSCAN_WEAK = {"null", "anonymous", "weak", "medium"}


def testssl(path):
    with open(path, encoding="utf-8") as f:
        rows = json.load(f)
    found = []
    for row in rows:
        rid, severity = row.get("id", ""), row.get("severity", "")
        if rid.startswith("cert") or rid in ("chain_of_trust", "OCSP_stapling"):
            continue
        if severity in SEVERE or severity == "FATAL" or rid == "scanProblem":
            found.append("%s %s: %s" % (severity, rid, row.get("finding", "")))
    missing = TESTSSL_SEEN - {row.get("id") for row in rows}
    if missing:
        found.append("the scan did not report " + ", ".join(sorted(missing)))
    return found


def sslscan(path):
    root = ET.parse(path).getroot()
    test = root.find("ssltest")
    if test is None:
        return ["no scan in " + path + ": " + ET.tostring(root, encoding="unicode")[:200]]
    found = []
    for p in test.iter("protocol"):
        old = p.get("type") == "ssl" or p.get("version") in ("1.0", "1.1")
        if old and p.get("enabled") == "1":
            found.append("protocol %s %s enabled" % (p.get("type"), p.get("version")))
    for r in test.iter("renegotiation"):
        if r.get("supported") == "1" and r.get("secure") != "1":
            found.append("insecure renegotiation")
    for c in test.iter("compression"):
        if c.get("supported") == "1":
            found.append("TLS compression")
    for h in test.iter("heartbleed"):
        if h.get("vulnerable") == "1":
            found.append("heartbleed in " + h.get("sslversion", "?"))
    ciphers = list(test.iter("cipher"))
    for c in ciphers:
        if c.get("strength") in SSLSCAN_WEAK:
            found.append("%s cipher %s %s" % (c.get("strength"), c.get("sslversion"), c.get("cipher")))
    for g in test.iter("group"):
        if int(g.get("bits", "0")) < 128:
            found.append("weak group %s %s" % (g.get("sslversion"), g.get("name")))
    if not ciphers:
        found.append("the scan saw no cipher suite")
    return found


def main():
    kind, path = sys.argv[1], sys.argv[2]
    found = testssl(path) if kind == "testssl" else sslscan(path)
    for line in found:
        print("%s %s: %s" % (kind, path, line))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
