#!/usr/bin/env python3
"""Throwaway certificates for the TLS tests, made with the openssl CLI.

usage: tls_test_ca.py DIR PREFIX [--ca-only]
Writes into DIR: PREFIX-ca.pem (a CA certificate, EC P-256 key),
PREFIX-ca.key, and unless --ca-only PREFIX-server.pem / PREFIX-server.key
(an RSA 2048 server certificate for DNS:localhost signed by that CA, RSA
so that RSA key exchange suites work).  Prints the paths, one a line.
"""
import os
import subprocess
import sys


def run(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=60)


def main():
    out, prefix = sys.argv[1], sys.argv[2]
    ca_only = "--ca-only" in sys.argv[3:]
    p = lambda name: os.path.join(out, "%s-%s" % (prefix, name))
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"),
        "-days", "2", "-subj", "/CN=zvdd test CA %s" % prefix,
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    if ca_only:
        print(p("ca.pem"))
        print(p("ca.key"))
        return
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("server.key"), "-out", p("server.csr"),
        "-subj", "/CN=localhost")
    ext = p("ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
        "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", ext)
    for name in ("ca.pem", "ca.key", "server.pem", "server.key"):
        print(p(name))


if __name__ == "__main__":
    main()
