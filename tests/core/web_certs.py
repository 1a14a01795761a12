#!/usr/bin/env python3
"""Makes the TLS certificates of the web tests with openssl req/x509 in the
folder given: a root and an intermediate authority, leaves for a.test and
b.test under the intermediate, a self-signed a.test, and an a.test leaf of an
unrelated ("evil") authority. Chain files (leaf first) for the servers:

  a.chain      a.test + intermediate          a.key
  b.chain      b.test + intermediate          b.key
  a-only.chain a.test without its issuer      a.key
  self.chain   self-signed a.test             self.key
  evil.chain   evil a.test + a.test + inter.  evil.key
  local.chain  localhost + intermediate       local.key  (a proxy resolves it)
  root.pem     the root, for the trust store
"""

import os
import subprocess
import sys


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def key(path):
    openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", path)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def main(folder):
    os.chdir(folder)
    write("ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    for name in ("root", "inter", "a", "b", "self", "evilroot", "evil", "local"):
        key(name + ".key")
    openssl("req", "-x509", "-new", "-key", "root.key", "-subj", "/O=Web Tests/CN=Test Root", "-days", "3650",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-out", "root.pem")
    openssl("req", "-x509", "-new", "-key", "evilroot.key", "-subj", "/O=Elsewhere/CN=Other Root", "-days", "3650",
            "-addext", "basicConstraints=critical,CA:TRUE", "-out", "evilroot.pem")
    openssl("req", "-new", "-key", "inter.key", "-subj", "/O=Web Tests/CN=Test Intermediate", "-out", "inter.csr")
    openssl("x509", "-req", "-in", "inter.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial",
            "-days", "3650", "-extfile", "ca.ext", "-out", "inter.pem")

    def leaf(name, host, ca, ca_key):
        write(name + ".ext", "basicConstraints=CA:FALSE\nsubjectAltName=DNS:%s\n" % host)
        openssl("req", "-new", "-key", name + ".key", "-subj", "/O=Web Tests/CN=" + host, "-out", name + ".csr")
        openssl("x509", "-req", "-in", name + ".csr", "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days",
                "3650", "-extfile", name + ".ext", "-out", name + ".pem")

    leaf("a", "a.test", "inter.pem", "inter.key")
    leaf("b", "b.test", "inter.pem", "inter.key")
    leaf("local", "localhost", "inter.pem", "inter.key")
    leaf("evil", "a.test", "evilroot.pem", "evilroot.key")
    openssl("req", "-x509", "-new", "-key", "self.key", "-subj", "/O=Web Tests/CN=a.test", "-days", "3650",
            "-addext", "subjectAltName=DNS:a.test", "-out", "self.pem")

    def cat(out, *names):
        write(out, "".join(open(n).read() for n in names))

    cat("a.chain", "a.pem", "inter.pem")
    cat("b.chain", "b.pem", "inter.pem")
    cat("local.chain", "local.pem", "inter.pem")
    cat("a-only.chain", "a.pem")
    cat("self.chain", "self.pem")
    cat("evil.chain", "evil.pem", "a.pem", "inter.pem")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
