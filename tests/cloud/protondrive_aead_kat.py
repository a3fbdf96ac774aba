#!/usr/bin/env python3
"""Independent version 2 encrypted data packets for protondrive_crypto_test.cpp.

Built with python3-cryptography's HKDF and AESGCM from RFC 9580 section 5.13.2 alone. Run it to
print the packets (or their SHA-256 when long) that the tests pin.
"""
import hashlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

CHUNK_OCTET = 6


def seal(key, salt, inner):
    cipher = 7 if len(key) == 16 else 9
    info = bytes([0xC0 | 18, 2, cipher, 3, CHUNK_OCTET])
    derived = HKDF(hashes.SHA256(), len(key) + 4, salt, info).derive(key)
    gcm, iv = AESGCM(derived[: len(key)]), derived[len(key):]
    chunk = 1 << (CHUNK_OCTET + 6)
    slices = [inner[i:i + chunk] for i in range(0, len(inner), chunk)]
    body = info[1:] + salt
    for index, slice in enumerate(slices):
        body += gcm.encrypt(iv + index.to_bytes(8, "big"), slice, info)
    body += gcm.encrypt(iv + len(slices).to_bytes(8, "big"), b"",
                        info + len(inner).to_bytes(8, "big"))
    return bytes([0xD2, 0xFF]) + len(body).to_bytes(4, "big") + body


def pattern(size):
    return bytes((i * 7 + (i >> 8)) & 0xFF for i in range(size))


short = seal(bytes(range(16)), bytes(range(0x20, 0x40)), b"block data")
print("short (AES-128, 10 bytes):", short.hex())
for size in (0, 4096, 9000):
    packet = seal(bytes(range(0x40, 0x60)), bytes(range(0x60, 0x80)), pattern(size))
    print(f"AES-256, {size} bytes: length {len(packet)}, sha256 {hashlib.sha256(packet).hexdigest()}")
