#!/usr/bin/env python3
"""Builds a .keyfile install file from a key-file, as an administrator's tool does:
a 1024-byte header (u32 total size @8, SHA-1 of the lower-cased address @20, SHA-1 of the body @40)
and the key-file after it.

usage: make_install_file.py KEYFILE OUT ADDRESS [--size N] [--flip-body-byte] [++ OUT ADDRESS ...]
Each "++" starts another install file from the same key-file.
"""
import hashlib
import struct
import sys


def main(argv):
    keyfile = argv[1]
    jobs = [[]]
    for arg in argv[2:]:
        if arg == "++":
            jobs.append([])
        else:
            jobs[-1].append(arg)
    for job in jobs:
        make(keyfile, job)


def make(keyfile, job):
    out, address = job[0], job[1]
    size = None
    flip = False
    rest = job[2:]
    while rest:
        if rest[0] == "--size":
            size = int(rest[1])
            rest = rest[2:]
        elif rest[0] == "--flip-body-byte":
            flip = True
            rest = rest[1:]
        else:
            raise SystemExit("unknown option " + rest[0])
    body = open(keyfile, "rb").read()
    header = bytearray(1024)
    struct.pack_into("<I", header, 8, size if size is not None else 1024 + len(body))
    header[20:40] = hashlib.sha1(address.encode("utf-8")).digest()
    header[40:60] = hashlib.sha1(body).digest()
    if flip:
        body = bytearray(body)
        body[len(body) // 2] ^= 0x01
    with open(out, "wb") as f:
        f.write(bytes(header) + bytes(body))


if __name__ == "__main__":
    main(sys.argv)
