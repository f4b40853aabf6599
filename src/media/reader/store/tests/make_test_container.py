#!/usr/bin/env python3
"""Builds a virtual disk container around a plain FAT image, independently of the suite's code
(hashlib, zlib and the cryptography package): header "DVC2" with its key area, the portable reader
block (version 2) and the sector-encrypted volume, optionally spread over part files and bound to a
drive. The container file must exist already and is written in place, so a test can take its birth
time first (the drive-bound layer uses it).

usage: make_test_container.py IMAGE CONTAINER PASSWORD [key=value ...]
       make_test_container.py --extract CONTAINER IMAGE  (the plain volume back, for fsck.fat and mtools)
keys: limit, tries, flags (default 0x20), data_start (65536), block_at (4096), main_bytes (all),
      part_bytes (1 MiB), device=VENDOR:PRODUCT:SERIAL-HEX:SIZE:TIME-KEY (sets flag 0x80)."""
import hashlib
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

VOLUME_KEY = bytes(range(0x30, 0x50))
IV_SEED = bytes(range(0x90, 0xA4))
AREA_KEY = bytes(range(0x01, 0x21))
AREA_IV = bytes(range(0xE0, 0xF0))
PASSWORD_IV = bytes(range(0x50, 0x60))
DEVICE_IV = bytes(range(0x60, 0x70))


def ctr(key, iv, data):
    encryptor = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    return encryptor.update(data) + encryptor.finalize()


def roam_crc(data):
    return zlib.crc32(data) ^ 0xFFFFFFFF


def extract(container, image):
    data = open(container, "rb").read()
    data_start = struct.unpack_from("<Q", data, 61)[0]
    parts = struct.unpack_from("<I", data, 69)[0] if struct.unpack_from("<I", data, 32)[0] & 0x40 else 0
    volume = data[data_start:]
    for index in range(1, parts + 1):
        volume += open(container + str(index), "rb").read()
    plain = bytearray()
    for offset in range(0, len(volume), 512):
        iv = hashlib.sha1(IV_SEED + struct.pack("<Q", offset)).digest()[:16]
        plain += ctr(VOLUME_KEY[:16], iv, volume[offset:offset + 512])
    open(image, "wb").write(bytes(plain))


def main():
    if sys.argv[1] == "--extract":
        extract(sys.argv[2], sys.argv[3])
        return
    image, container, password = sys.argv[1], sys.argv[2], sys.argv[3].encode("utf-8")
    opts = dict(a.split("=", 1) for a in sys.argv[4:])
    limit = int(opts.get("limit", "0"))
    tries = int(opts.get("tries", str(limit)))
    flags = int(opts.get("flags", "0x20"), 0)
    data_start = int(opts.get("data_start", "65536"))
    block_at = int(opts.get("block_at", "4096"))
    volume = open(image, "rb").read()
    main_bytes = int(opts.get("main_bytes", str(len(volume))))
    part_bytes = int(opts.get("part_bytes", str(1 << 20)))
    device = opts.get("device")
    parts = []
    rest = volume[main_bytes:]
    while rest:
        parts.append(rest[:part_bytes])
        rest = rest[part_bytes:]
    if parts:
        flags |= 0x40
    if device:
        flags |= 0x80

    area = bytearray(260)
    area[8:24] = AREA_IV
    area[28:60] = AREA_KEY
    struct.pack_into("<I", area, 0, roam_crc(bytes(area)))
    password_key = hashlib.sha256(hashlib.sha1(password).digest()).digest()[:24]
    block = bytearray(512)
    struct.pack_into("<I", block, 12, 2)
    block[307:323] = PASSWORD_IV
    block[47:307] = ctr(password_key, PASSWORD_IV, bytes(area))
    block[347] = tries
    block[348] = limit
    struct.pack_into("<I", block, 343, roam_crc(bytes(block)))

    header = bytearray(2048)
    header[0:4] = b"DVC2"
    struct.pack_into("<I", header, 32, flags)
    struct.pack_into("<Q", header, 61, data_start)
    struct.pack_into("<I", header, 69, len(parts))
    header[77:93] = DEVICE_IV
    header[512:516] = b"DVCX"
    key_area = bytearray(74)
    key_area[10:42] = VOLUME_KEY
    key_area[43:63] = IV_SEED
    header[524:598] = ctr(AREA_KEY, AREA_IV, bytes(key_area))
    struct.pack_into("<I", header, 1359, block_at)

    if device:
        vendor, product, serial, size, time_key = device.split(":")
        h = bytes(a ^ b for a, b in zip(hashlib.sha1(vendor.encode()).digest(), hashlib.sha1(product.encode()).digest()))
        device_key = h + struct.pack("<IQ", int(serial, 16), int(size) ^ int(time_key))
        block = bytearray(ctr(device_key, DEVICE_IV, bytes(block)))

    sector_key = VOLUME_KEY[:16]
    out = bytearray()
    for offset in range(0, len(volume), 512):
        iv = hashlib.sha1(IV_SEED + struct.pack("<Q", offset)).digest()[:16]
        out += ctr(sector_key, iv, volume[offset:offset + 512])
    head = bytearray(data_start)
    head[0:2048] = header
    head[block_at:block_at + 512] = block
    with open(container, "r+b") as f:
        f.seek(0)
        f.write(bytes(head) + bytes(out[:main_bytes]))
        f.truncate()
    at = main_bytes
    for index, part in enumerate(parts, 1):
        with open(container + str(index), "wb") as f:
            f.write(bytes(out[at:at + len(part)]))
        at += len(part)


if __name__ == "__main__":
    main()
