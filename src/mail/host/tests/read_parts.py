#!/usr/bin/env python3
"""Prints what Python's email package reads from a message file: the first text/plain body, whether
a text/html part exists, and the SHA-256 of every attachment, one line each."""
import hashlib
import sys
from email import policy
from email.parser import BytesParser

with open(sys.argv[1], "rb") as f:
    msg = BytesParser(policy=policy.default).parse(f)
body = msg.get_body(preferencelist=("plain",))
# Line breaks are written as \\n so that each answer stays on one line.
print("plain:" + (body.get_content().rstrip("\n").replace("\n", "\\n") if body is not None else "<none>"))
print("html:" + ("yes" if any(p.get_content_type() == "text/html" for p in msg.walk()) else "no"))
for part in msg.iter_attachments():
    data = part.get_payload(decode=True)
    if data is None:
        data = part.get_payload(0).as_bytes() if part.is_multipart() else b""
    print("attachment:%s:%s" % (part.get_filename(), hashlib.sha256(data).hexdigest()))
print("subject:" + str(msg["Subject"]))
