#!/usr/bin/env python3
# Writes the record fixtures of the key-transfer tests with struct alone, independently of the
# library: request.zxr and update.zxu. Run from this folder: python3 make_fixtures.py
import hashlib
import struct

SIZE, CHECK = 377, 345


def seal(record, kind):
    struct.pack_into('<III', record, 0, SIZE, 1, 0x544B585A)
    struct.pack_into('<I', record, 36, kind)
    record[CHECK:] = hashlib.sha256(bytes(record[:CHECK])).digest()
    return bytes(record)


def name(text):
    raw = text.encode('utf-8')
    assert len(raw) <= 15
    return raw + b'\0' * (16 - len(raw))


request = bytearray(SIZE)
request[40:72] = bytes(range(1, 33))           # requester's public key
request[176:192] = name('Alice Ärger')         # requester name
struct.pack_into('<II', request, 192, 0x80001234, 0x80001234)
struct.pack_into('<I', request, 200, 0x00C0FFEE)  # group code
request[217] = 0                               # has a group code
open('request.zxr', 'wb').write(seal(request, 12))

update = bytearray(SIZE)
struct.pack_into('<IIIH', update, 40, 3, 256, 0xCAFEF00D, 0x0BAD)
update[56:88] = bytes(range(0x40, 0x60))       # ephemeral public key
update[88:100] = bytes(range(0x70, 0x7C))      # nonce
update[100:132] = bytes(range(0x80, 0xA0))     # sealed key
update[132:148] = bytes(range(0xB0, 0xC0))     # tag
update[176:192] = name('Alice Ärger')          # target name
struct.pack_into('<II', update, 192, 0x80001234, 0)  # target serial; the key has no group code
update[200:216] = name('Project 😀')           # key name
update[217] = 0x80 | 5                         # slot 5, no group code
struct.pack_into('<I', update, 220, 0x80005678)
update[224:240] = name('Bob')
open('update.zxu', 'wb').write(seal(update, 14))
