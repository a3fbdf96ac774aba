#!/usr/bin/env python3
"""Independent version 6 session key packets for protondrive_crypto_test.cpp.

Built with python3-cryptography's X25519, HKDF, SHA-256 and AES key wrap from RFC 9580 sections
5.1.2 to 5.1.6 and RFC 6637 section 7 alone, with fixed keys so that the tests can pin the bytes.
"""
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.keywrap import aes_key_wrap
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

RAW = (Encoding.Raw, PublicFormat.Raw)
recipient = X25519PrivateKey.from_private_bytes(bytes(range(0x10, 0x30)))
ephemeral = X25519PrivateKey.from_private_bytes(bytes(range(0x50, 0x70)))
R = recipient.public_key().public_bytes(*RAW)
E = ephemeral.public_key().public_bytes(*RAW)
shared = ephemeral.exchange(recipient.public_key())
fingerprint = bytes(range(0xA0, 0xB4))
session = bytes(range(0xC0, 0xE0))
print("recipient public:", R.hex())


def recipient_field(named):
    return bytes([21, 4]) + fingerprint if named else bytes([0])


# X25519 (algorithm 25): HKDF-SHA256 over E || R || shared, AES-128 key wrap of the key alone.
kek = HKDF(hashes.SHA256(), 16, None, b"OpenPGP X25519").derive(E + R + shared)
wrapped = aes_key_wrap(kek, session)
for named in (True, False):
    body = bytes([6]) + recipient_field(named) + bytes([25]) + E + bytes([len(wrapped)]) + wrapped
    print(f"x25519 {'named' if named else 'anonymous'}:", body.hex())

# ECDH on legacy Curve25519 (algorithm 18), SHA-256 and AES-128 key wrap: the key and its
# checksum (no algorithm octet in version 6), PKCS #5 padded.
oid = bytes.fromhex("2b060104019755010501")
param = bytes([len(oid)]) + oid + bytes([18, 3, 1, 8, 7]) + b"Anonymous Sender    " + fingerprint
digest = hashes.Hash(hashes.SHA256())
digest.update(b"\0\0\0\1" + shared + param)
kek = digest.finalize()[:16]
m = session + (sum(session) & 0xFFFF).to_bytes(2, "big")
pad = 8 - len(m) % 8
wrapped = aes_key_wrap(kek, m + bytes([pad]) * pad)
point = b"\x40" + E
body = (bytes([6]) + recipient_field(True) + bytes([18]) + (263).to_bytes(2, "big") + point +
        bytes([len(wrapped)]) + wrapped)
print("ecdh named:", body.hex())
