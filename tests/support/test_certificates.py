"""Certificates for the tests that speak TLS, made with the openssl command
when they run (none is committed): a test CA and server pairs it signs."""
import os
import subprocess


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(folder, addresses=("127.0.0.1",)):
    """ca.pem/ca.key, and server pairs a.pem/a.key and b.pem/b.key signed by
    the CA, for localhost and each of addresses."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", os.path.join(folder, "ca.key"), "-out", os.path.join(folder, "ca.pem"),
            "-days", "2", "-subj", "/CN=corvaneMail test CA")
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost%s\n" % "".join(",IP:" + a for a in addresses))
    for name in ("a", "b"):
        key = os.path.join(folder, name + ".key")
        csr = os.path.join(folder, name + ".csr")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                "-out", csr, "-subj", "/CN=localhost/O=pair %s" % name)
        openssl("x509", "-req", "-in", csr, "-CA", os.path.join(folder, "ca.pem"),
                "-CAkey", os.path.join(folder, "ca.key"), "-CAcreateserial", "-days", "2",
                "-extfile", ext, "-out", os.path.join(folder, name + ".pem"))
