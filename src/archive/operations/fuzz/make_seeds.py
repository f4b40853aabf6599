#!/usr/bin/env python3
"""Writes the seeds of zxparchive_transfer_fuzz: a key request and a key update member (the current
and the old 89-byte key record) around the key-transfer library's own record fixtures. Run from this
folder; the seeds are kept in corpus/."""
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE.parents[2] / "outside" / "keytransfer" / "tests" / "data"


def head(size, kind):
    return struct.pack("<III", size, kind, 1) + bytes(20) + struct.pack("<IH", 0, 0) + bytes(20)


def name(text):
    raw = text.encode()
    return raw + bytes(16 - len(raw))


def seed(request, record, content):
    return bytes([1 if request else 0]) + struct.pack("<H", len(record)) + record + content


request = DATA.joinpath("request.zxr").read_bytes()
update = DATA.joinpath("update.zxu").read_bytes()
request_record = head(82, 3) + name("Requester") + struct.pack("<II", 0x1234, 0)
update_tail = name("Team key") + struct.pack("<IHBII", 0x22222222, 0x0202, 9, 0, 1)
(HERE / "corpus").mkdir(exist_ok=True)
(HERE / "corpus" / "request.bin").write_bytes(seed(True, request_record, request))
(HERE / "corpus" / "update.bin").write_bytes(seed(False, head(105, 2) + update_tail + name("Ann"), update))
(HERE / "corpus" / "update-old.bin").write_bytes(seed(False, head(89, 2) + update_tail, update))
