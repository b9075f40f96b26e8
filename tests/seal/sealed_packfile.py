#!/usr/bin/env python3
"""Packs a small tree with a sealed root lock (the program of light work, PROGRAM) and reads the
packfile back with implementations of its own, from docs/format.md alone: the lock record's
check value and the header's value from Argon2id of the password, the key chain, the file key
bound to the path and size, and the chunk opened to the LZSS bytes of the content.

    sealed_packfile.py PROGRAM
"""
import hashlib
import os
import subprocess
import sys
import tempfile

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305


def u32(b, at):
    return int.from_bytes(b[at:at + 4], "big")


def entries(b, at, out, path):
    """Parses an entry list from at; returns the offset after its '*'."""
    while b[at] != 0x2A:
        tag = b[at]
        end = b.index(0, at + 1)
        name = b[at + 1:end].decode()
        at = end + 1
        if tag == 0x46:
            size, offset, packed = u32(b, at), u32(b, at + 4), u32(b, at + 8)
            flags = b[at + 12]
            at += 13 + (2 if flags & 0x80 else 0)
            out.append((path + name, size, offset, packed, flags))
        else:
            flags = b[at]
            at += 1 + (2 if flags & 0x80 else 0)
            at = entries(b, at, out, path + name + "/")
    return at + 1


def main(program):
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "docs", "d"))
        with open(os.path.join(tmp, "docs", "d", "a.txt"), "wb") as f:
            f.write(b"abcabcabc")
        run = subprocess.run([program, "-i", "docs", "-o", "p.pack", "-a", "ENCODE_LZSS", "-l", "-e"], cwd=tmp,
                             input=b"pw\npw\n", capture_output=True)
        assert run.returncode == 0, run.stderr
        b = open(os.path.join(tmp, "p.pack"), "rb").read()

    header = u32(b, 4)
    files = []
    at = entries(b, header, files, "")
    root_flags = b[at]
    assert root_flags == 0x80, "the root's flags: locked, no self-destruction bit"
    root_value = int.from_bytes(b[at + 1:at + 3], "big")

    # The section ends at the header: its tail gives its length.
    length = u32(b, header - 20)
    section = b[header - length:header]
    assert section[:8] == b"HUF.ext\x01" and section[-8:] == b"HUF.ext\x01"
    records, pos = {}, 8
    while pos < length - 20:
        kind, size = chr(section[pos]), u32(section, pos + 10)
        records.setdefault(kind, []).append(section[pos + 14:pos + 14 + size])
        pos += 14 + size
    assert records["C"] == [b"\x03"], records.get("C")
    (lock,) = records["K"]
    assert lock[0] == 1 and lock[41] == 0
    ops, mem, salt, check = u32(lock, 1), u32(lock, 5), lock[9:25], lock[25:41]
    key = hash_secret_raw(b"pw", salt, time_cost=ops, memory_cost=mem, parallelism=1, hash_len=32, type=Type.ID,
                          version=19)
    assert hashlib.blake2b(b"vorcastrine check v1", digest_size=16, key=key).digest() == check, "check value"
    assert root_value == ((check[0] << 8) | check[1]) % 65535, "the header's value"

    chain = hashlib.blake2b(b"vorcastrine chain v1" + bytes(32), digest_size=32, key=key).digest()
    ((path, size, offset, packed, flags),) = files
    assert (path, size, flags) == ("d/a.txt", 9, 0x05), (path, size, flags)
    stored = b[offset:offset + packed - 1]
    prefix = stored[:20]
    assert prefix[:4] == bytes([1, 2, 16, 0]), prefix[:4].hex()
    file_key = hashlib.blake2b(b"vorcastrine seal v1" + prefix + size.to_bytes(4, "big") + path.encode(),
                               digest_size=32, key=chain).digest()
    opened = ChaCha20Poly1305(file_key).decrypt(bytes(11) + b"\x01", stored[20:], prefix)
    assert opened == bytes.fromhex("18 61 62 63 30 03 30 03"), opened.hex()
    assert b"abcabcabc" not in b
    print("sealed packfile read back by an implementation of its own")


if __name__ == "__main__":
    main(os.path.abspath(sys.argv[1]))
