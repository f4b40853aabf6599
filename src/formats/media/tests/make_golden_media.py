#!/usr/bin/env python3
"""Builds golden media independently of the suite's code: a disc media block, a drive-bound
zxpmblk.dat for a fake device and a file body, with hashlib and the openssl command only.

usage: make_golden_media.py <output folder>
Writes disc.bin (the 316-byte block at offset 0 of a 512-byte file), drive.bin (368 bytes),
plain.bin and body.bin (the body encrypted under the data key)."""
import hashlib
import os
import struct
import subprocess
import sys

PASSWORD = "Grüße".encode("utf-8")
DATA_KEY = bytes(range(0x40, 0x60))
IV_SEED = bytes(range(0xA0, 0xB4))
SALT = bytes(range(0x10, 0x30))
PASSWORD_IV = bytes(range(0x70, 0x90))
KEY_CHECK = bytes([0xFD, 0x99, 0xDC, 0x65, 0xD3, 0xC1, 0x5B, 0x4C])
HEADER = bytes(range(0xC0, 0xE0))
VENDOR, PRODUCT, SERIAL, SIZE = b"", b"Flash Disk      ", 0x1234ABCD, 0x3E800000
TIME_KEY = 133500000000000000


def ctr(key, iv, data):
    return subprocess.run(["openssl", "enc", "-aes-256-ctr", "-nosalt", "-K", key.hex(), "-iv", iv[:16].hex()],
                          input=data, capture_output=True, check=True).stdout


def media_block():
    password_key = hashlib.pbkdf2_hmac("sha1", hashlib.sha1(PASSWORD).digest(), SALT, 1500, 32)
    block = bytearray(316)
    block[0:4] = b"ZXRS"
    block[4] = 1
    struct.pack_into("<I", block, 6, 0x32 | (3 << 8) | (3 << 12))
    block[10:30] = IV_SEED
    block[71:79] = ctr(DATA_KEY, IV_SEED, KEY_CHECK)
    block[128:160] = ctr(password_key, PASSWORD_IV, DATA_KEY)
    block[252:284] = SALT
    block[284:316] = PASSWORD_IV
    return bytes(block)


def main():
    out = sys.argv[1]
    block = media_block()
    with open(os.path.join(out, "disc.bin"), "wb") as f:
        f.write(block + bytes(512 - 316))
    h = bytes(a ^ b for a, b in zip(hashlib.sha1(VENDOR).digest(), hashlib.sha1(PRODUCT).digest()))
    device_key = h + struct.pack("<IQ", SERIAL, SIZE ^ TIME_KEY)
    with open(os.path.join(out, "drive.bin"), "wb") as f:
        f.write(HEADER + hashlib.sha1(device_key).digest() + ctr(device_key, HEADER, block))
    plain = bytes((i * 7 + (i >> 9)) & 0xFF for i in range(300000))
    with open(os.path.join(out, "plain.bin"), "wb") as f:
        f.write(plain)
    with open(os.path.join(out, "body.bin"), "wb") as f:
        f.write(ctr(DATA_KEY, IV_SEED, plain))


if __name__ == "__main__":
    main()
