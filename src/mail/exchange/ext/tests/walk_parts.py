#!/usr/bin/env python3
"""Prints every leaf part of a message, attached messages included, one line each: its type, the
depth of attached messages it sits in, its file name and its decoded content, the last two in hex."""
import email
import email.policy
import sys


def walk(message, depth):
    if message.get_content_type() == "message/rfc822":
        for inner in message.get_payload():
            walk(inner, depth + 1)
        return
    if message.is_multipart():
        for part in message.get_payload():
            walk(part, depth)
        return
    payload = message.get_payload(decode=True) or b""
    name = (message.get_filename() or "").encode("utf-8")
    print(message.get_content_type(), depth, name.hex() or "-", payload.hex() or "-")


with open(sys.argv[1], "rb") as f:
    walk(email.message_from_binary_file(f, policy=email.policy.compat32), 0)
