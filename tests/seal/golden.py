#!/usr/bin/env python3
"""Recomputes the sealing fixture (golden.txt) with implementations of its own: Argon2id from
argon2-cffi, keyed BLAKE2b from hashlib, ChaCha20-Poly1305 from cryptography. The unit test
(tests/unit/test_seal.cpp) checks the program's bytes against the same file, so the two meet
in it. With --write the file is made again instead of checked.

    golden.py FIXTURE [--write]
"""
import hashlib
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

CHUNK = 1 << 16
OPS, MEM_KIB = 1, 8192


def lock(password, salt, flags):
    key = hash_secret_raw(password, salt, time_cost=OPS, memory_cost=MEM_KIB, parallelism=1,
                          hash_len=32, type=Type.ID, version=19)
    check = hashlib.blake2b(b"vorcastrine check v1", digest_size=16, key=key).digest()
    record = bytes([1]) + OPS.to_bytes(4, "big") + MEM_KIB.to_bytes(4, "big") + salt + check + bytes([flags])
    header_value = ((check[0] << 8) | check[1]) % 65535
    return key, record, header_value


def chain(outer, lock_key):
    return hashlib.blake2b(b"vorcastrine chain v1" + outer, digest_size=32, key=lock_key).digest()


def seal(chain_key, path, size, codec, nonce, packed):
    prefix = bytes([1, codec, 16, 0]) + nonce
    file_key = hashlib.blake2b(b"vorcastrine seal v1" + prefix + size.to_bytes(4, "big") + path,
                               digest_size=32, key=chain_key).digest()
    aead = ChaCha20Poly1305(file_key)
    pieces = [packed[i:i + CHUNK] for i in range(0, len(packed), CHUNK)] or [b""]
    out = prefix
    for index, piece in enumerate(pieces):
        last = index == len(pieces) - 1
        out += aead.encrypt(index.to_bytes(11, "big") + bytes([1 if last else 0]), piece, prefix)
    return out


def fixture():
    outer_key, outer_record, outer_value = lock(b"correct horse battery staple", bytes(range(16)), 1)
    inner_key, inner_record, inner_value = lock(b"inner", bytes(range(16, 32)), 0)
    outer_chain = chain(bytes(32), outer_key)
    inner_chain = chain(outer_chain, inner_key)
    small = seal(inner_chain, b"docs/a.txt", 5, 2, bytes(range(0xA0, 0xB0)), b"hello")
    big_packed = bytes((i * 7 + 3) & 0xFF for i in range(70000))
    big = seal(outer_chain, b"big.bin", 70000, 3, bytes(range(0xB0, 0xC0)), big_packed)
    return [
        ("outer_record", outer_record.hex()),
        ("outer_header_value", str(outer_value)),
        ("inner_record", inner_record.hex()),
        ("inner_header_value", str(inner_value)),
        ("small_stored", small.hex()),
        ("big_length", str(len(big))),
        ("big_head", big[:40].hex()),
        ("big_tag_0", big[20 + CHUNK:20 + CHUNK + 16].hex()),
        ("big_tag_1", big[-16:].hex()),
    ]


def main():
    path = sys.argv[1]
    lines = [f"{name} {value}\n" for name, value in fixture()]
    if "--write" in sys.argv[2:]:
        with open(path, "w") as f:
            f.write("# Sealing fixture: made by tests/seal/golden.py, checked by it and by test_seal.cpp.\n")
            f.writelines(lines)
        return 0
    with open(path) as f:
        stored = [line for line in f if not line.startswith("#")]
    if stored != lines:
        for want, got in zip(lines, stored):
            if want != got:
                print(f"differs: expected {want.strip()}\n         fixture  {got.strip()}")
        if len(stored) != len(lines):
            print(f"{len(stored)} lines in the fixture, {len(lines)} expected")
        return 1
    print(f"{len(lines)} values recomputed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
