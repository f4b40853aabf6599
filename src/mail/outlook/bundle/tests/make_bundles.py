#!/usr/bin/env python3
"""Writes attachment bundles by hand with struct, independently of the C++ writer, into a folder:
each case is a file the tests read, or compare the writer's output against."""
import os
import struct
import sys


def header(version=0x00010000):
    return b"ZXPBUNDL" + struct.pack("<II", version, 0)


def entry(kind, name, data, tag=b"BNDF", size=None, name_length=None):
    name = name.encode("utf-8") if isinstance(name, str) else name
    size = len(data) if size is None else size
    name_length = len(name) if name_length is None else name_length
    return tag + struct.pack("<III", kind, size, name_length) + name + data


END = b"ENDF" + bytes(12)
DETAILS = b"MessageUID:0\r\nSource:Outlook\r\n"
FIRST = bytes((i * 7) & 0xFF for i in range(3000))
SECOND = b"second entry"
# 300 bytes whose byte 260 falls inside a three-byte character: 258 ASCII bytes then "€" (bytes
# 258-260), then ASCII up to 300.
LONG_NAME = "n" * 258 + "\u20ac" + "m" * 39

CASES = {
    "empty": header() + END,
    "two": header() + entry(1, "Zentrox+.zxpm", DETAILS) + entry(2, "a.zxp", FIRST) + END,
    "empty-source": header() + entry(2, "empty.zxp", b"") + END,
    "nonascii": header() + entry(2, "R\u00e9sum\u00e9 \u2013 2024.pdf.zxp", SECOND) + END,
    "long-name": header() + entry(2, LONG_NAME, FIRST) + entry(2, "after.zxp", SECOND) + END,
    "version": header(0x00010001) + END,
    "bad-magic": b"ZXPBUNDX" + struct.pack("<II", 0x00010000, 0) + END,
    "short-header": header()[:10],
    "size-past-end": header() + entry(2, "a.zxp", SECOND, size=0x7FFFFFFF) + END,
    "name-past-end": header() + entry(2, "a.zxp", SECOND, name_length=0xFFFFFFF0) + END,
    "no-end": header() + entry(2, "a.zxp", SECOND),
    "cut-entry-header": header() + entry(2, "a.zxp", SECOND) + END[:7],
    "bad-tag": header() + entry(2, "a.zxp", SECOND) + entry(2, "b.zxp", SECOND, tag=b"XXXX") + END,
    # The end is recognised by its sizes, whatever its tag says.
    "other-end-tag": header() + entry(2, "a.zxp", SECOND) + b"QQQQ" + bytes(12),
    "hostile-names": header() + entry(2, "../../x.zxp", SECOND) + entry(2, "/etc/y.zxp", SECOND)
    + entry(2, "run.desktop", b"[Desktop Entry]\n") + entry(2, "ok.zxp", SECOND) + END,
}

SOURCES = {"a.zxp": FIRST, "Zentrox+.zxpm": DETAILS, "empty.zxp": b"",
           "R\u00e9sum\u00e9 \u2013 2024.pdf.zxp": SECOND}


def main():
    folder = sys.argv[1]
    os.makedirs(os.path.join(folder, "sources"), exist_ok=True)
    for name, data in CASES.items():
        with open(os.path.join(folder, name + ".zentrox"), "wb") as f:
            f.write(data)
    for name, data in SOURCES.items():
        with open(os.path.join(folder, "sources", name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
