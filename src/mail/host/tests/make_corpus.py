#!/usr/bin/env python3
"""Writes the mail host's fidelity corpus into the folder given: messages as Python's email package
makes them (the shapes mail programs send), one file each."""
import sys
from email.message import EmailMessage
from email.policy import SMTP, default
from email.headerregistry import Address
import os

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def save(name, msg, policy=default):
    with open(os.path.join(out, name), "wb") as f:
        f.write(msg.as_bytes(policy=policy))


binary = bytes(range(256)) * 40

m = EmailMessage()
m["From"] = Address("Jörg Sender", "joerg@example.org")
m["To"] = "Ann <ann@example.org>, bob@example.org"
m["Cc"] = "carol@example.org"
m["Subject"] = "Grüße aus Köln — a mixed message"
m["Date"] = "Tue, 01 Dec 2026 10:00:00 +0100"
m["Message-ID"] = "<mixed-1@example.org>"
m.set_content("Hello,\nthis is the plain body with ümlauts.\n")
m.add_alternative("<html><body><p>Hello, <b>HTML</b> body.</p></body></html>\n", subtype="html")
m.add_attachment(binary, maintype="application", subtype="octet-stream", filename="blob.bin")
m.add_attachment(b"%PDF-1.4 not really\n", maintype="application", subtype="pdf", filename="Résumé final.pdf")
save("mixed.eml", m)

q = EmailMessage()
q["From"] = "qp@example.org"
q["To"] = "ann@example.org"
q["Subject"] = "quoted-printable"
q["Date"] = "Wed, 02 Dec 2026 11:00:00 +0000"
q.set_content("A line with = signs and long text " + "x" * 90 + " déjà vu\n", cte="quoted-printable")
save("qp.eml", q)

b = EmailMessage()
b["From"] = "b64@example.org"
b["To"] = "ann@example.org"
b["Subject"] = "=?utf-8?b?0J/RgNC40LLQtdGC?="
b["Date"] = "Thu, 03 Dec 2026 12:00:00 +0000"
b.set_content("Привет, base64 body\n", cte="base64")
save("base64.eml", b)

inner = EmailMessage()
inner["From"] = "inner@example.org"
inner["To"] = "ann@example.org"
inner["Subject"] = "the attached one"
inner.set_content("inner body\n")
f = EmailMessage()
f["From"] = "fwd@example.org"
f["To"] = "ann@example.org"
f["Subject"] = "forwarded"
f.set_content("see attached\n")
f.add_attachment(inner)
save("rfc822.eml", f)

signed = (
    "From: signer@example.org\n"
    "To: ann@example.org\n"
    "Subject: signed\n"
    "MIME-Version: 1.0\n"
    'Content-Type: multipart/signed; boundary="sig"; micalg=pgp-sha256; protocol="application/pgp-signature"\n'
    "\n"
    "--sig\n"
    "Content-Type: text/plain; charset=us-ascii\n"
    "\n"
    "signed text   \n"
    "--sig\n"
    "Content-Type: application/pgp-signature; name=signature.asc\n"
    "\n"
    "-----BEGIN PGP SIGNATURE-----\nAAAA\n-----END PGP SIGNATURE-----\n"
    "--sig--\n"
)
with open(os.path.join(out, "signed.eml"), "w") as fh:
    fh.write(signed)
