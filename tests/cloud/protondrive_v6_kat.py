#!/usr/bin/env python3
"""Independent version 6 keys, signatures and a signed message for protondrive_v6_test.cpp.

Built from RFC 9580 alone (sections 3.7 string-to-key, 5.2.3 and 5.2.4 version 6 signatures,
5.4 one-pass signatures, 5.5.2 and 5.5.3 version 6 key packets and their protection, 5.5.4
fingerprints, 5.1.6 X25519, 5.13.2 version 2 encrypted data) with python3-cryptography and
python3-argon2, from fixed secrets, salts and nonces so that the output is the same on every run.
Run it with /usr/bin/python3 to write protondrive_v6_fixtures.inc beside it.
"""
import base64
import hashlib
import os

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, AESOCB3
from cryptography.hazmat.primitives.keywrap import aes_key_wrap
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

RAW = (Encoding.Raw, PublicFormat.Raw)
CREATED = 0x65000000
PASSPHRASE = b"v6 passphrase"
DATA = b"Quillon version 6 signature data"
TEXT = b"line one\nline two\n"
AES256 = 9


def counting(start, size):
    return bytes((start + i) & 0xFF for i in range(size))


def packet(tag, body):
    if len(body) < 192:
        length = bytes([len(body)])
    elif len(body) < 8384:
        n = len(body) - 192
        length = bytes([(n >> 8) + 192, n & 0xFF])
    else:
        length = b"\xff" + len(body).to_bytes(4, "big")
    return bytes([0xC0 | tag]) + length + body


def public_body(algorithm, material):
    return bytes([6]) + CREATED.to_bytes(4, "big") + bytes([algorithm]) + \
        len(material).to_bytes(4, "big") + material


def hashed_key(body):
    return b"\x9b" + len(body).to_bytes(4, "big") + body


def fingerprint(body):
    return hashlib.sha256(hashed_key(body)).digest()


def iterated(passphrase, salt, coded, size):
    count = max((16 + (coded & 15)) << ((coded >> 4) + 6), len(salt) + len(passphrase))
    data = salt + passphrase
    stream = (data * (count // len(data) + 1))[:count]
    out, round = b"", 0
    while len(out) < size:
        out += hashlib.sha256(bytes(round) + stream).digest()
        round += 1
    return out[:size]


def protect_aead(tag, pub, secret, specifier, derived, mode, nonce):
    info = bytes([0xC0 | tag, 6, AES256, mode])
    kek = HKDF(hashes.SHA256(), 32, None, info).derive(derived)
    aead = AESGCM(kek) if mode == 3 else AESOCB3(kek)
    sealed = aead.encrypt(nonce, secret, bytes([0xC0 | tag]) + pub)
    params = bytes([AES256, mode, len(specifier)]) + specifier + nonce
    return pub + bytes([253, len(params)]) + params + sealed


def protect_cfb(pub, secret, specifier, derived, iv):
    plain = secret + hashlib.sha1(secret).digest()
    enc = Cipher(algorithms.AES(derived), modes.CFB(iv)).encryptor()
    params = bytes([AES256, len(specifier)]) + specifier + iv
    return pub + bytes([254, len(params)]) + params + enc.update(plain) + enc.finalize()


def subpacket(type, data):
    return bytes([len(data) + 1, type]) + data


def signature(key, type, hashed, unhashed, salt, data):
    hashed_part = bytes([6, type, 27, 8]) + len(hashed).to_bytes(4, "big") + hashed
    trailer = b"\x06\xff" + len(hashed_part).to_bytes(4, "big")
    digest = hashlib.sha256(salt + data + hashed_part + trailer).digest()
    return hashed_part + len(unhashed).to_bytes(4, "big") + unhashed + digest[:2] + \
        bytes([len(salt)]) + salt + key.sign(digest)


def armor(kind, data, checksum=True):
    text = base64.b64encode(data).decode()
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    out = f"-----BEGIN PGP {kind}-----\n\n" + "\n".join(lines) + "\n"
    if checksum:
        crc = 0xB704CE
        for byte in data:
            crc ^= byte << 16
            for _ in range(8):
                crc <<= 1
                if crc & 0x1000000:
                    crc ^= 0x1864CFB
        out += "=" + base64.b64encode((crc & 0xFFFFFF).to_bytes(3, "big")).decode() + "\n"
    return out + f"-----END PGP {kind}-----\n"


# The key: an Ed25519 primary and an X25519 subkey, with their self-signatures.
primary = Ed25519PrivateKey.from_private_bytes(counting(0x01, 32))
subkey = X25519PrivateKey.from_private_bytes(counting(0x41, 32))
primary_seed, subkey_secret = counting(0x01, 32), counting(0x41, 32)
primary_pub = public_body(27, primary.public_key().public_bytes(*RAW))
subkey_pub = public_body(25, subkey.public_key().public_bytes(*RAW))
primary_fpr, subkey_fpr = fingerprint(primary_pub), fingerprint(subkey_pub)


def self_signatures():
    created = subpacket(2, CREATED.to_bytes(4, "big"))
    issuer = subpacket(33, b"\x06" + primary_fpr)
    direct = signature(primary, 0x1F, issuer + created + subpacket(27, b"\x03"), b"",
                       counting(0x90, 16), hashed_key(primary_pub))
    binding = signature(primary, 0x18, issuer + created + subpacket(27, b"\x0c"), b"",
                        counting(0xA0, 16), hashed_key(primary_pub) + hashed_key(subkey_pub))
    return packet(2, direct), packet(2, binding)


def transferable(primary_body, subkey_body):
    direct, binding = self_signatures()
    return packet(5, primary_body) + direct + packet(7, subkey_body) + binding


argon2_specifier = bytes([4]) + counting(0x10, 16) + bytes([1, 1, 10])  # t 1, p 1, 2^10 KiB
argon2_key = hash_secret_raw(PASSPHRASE, counting(0x10, 16), time_cost=1, memory_cost=1 << 10,
                             parallelism=1, hash_len=32, type=Type.ID, version=19)
iterated_specifier = bytes([3, 8]) + counting(0x20, 8) + bytes([96])
iterated_key = iterated(PASSPHRASE, counting(0x20, 8), 96, 32)

aead_primary = protect_aead(5, primary_pub, primary_seed, argon2_specifier, argon2_key, 3,
                            counting(0x30, 12))
aead_subkey = protect_aead(7, subkey_pub, subkey_secret, iterated_specifier, iterated_key, 2,
                           counting(0x60, 15))
cfb_primary = protect_cfb(primary_pub, primary_seed, iterated_specifier, iterated_key,
                          counting(0x70, 16))
cfb_subkey = protect_cfb(subkey_pub, subkey_secret, iterated_specifier, iterated_key,
                         counting(0x80, 16))
tag_damaged = aead_primary[:-1] + bytes([aead_primary[-1] ^ 1])
cfb_damaged = cfb_primary[:-5] + bytes([cfb_primary[-5] ^ 1]) + cfb_primary[-4:]

keys = {
    "kV6KeyAead": armor("PRIVATE KEY BLOCK", transferable(aead_primary, aead_subkey), False),
    "kV6KeyCfb": armor("PRIVATE KEY BLOCK", transferable(cfb_primary, cfb_subkey)),
    "kV6KeyClear": armor("PRIVATE KEY BLOCK",
                         transferable(primary_pub + b"\0" + primary_seed,
                                      subkey_pub + b"\0" + subkey_secret)),
    "kV6KeyTagDamaged": armor("PRIVATE KEY BLOCK", transferable(tag_damaged, aead_subkey)),
    "kV6KeyCfbDamaged": armor("PRIVATE KEY BLOCK", transferable(cfb_damaged, cfb_subkey)),
}

# Detached signatures by the primary key over DATA (TEXT for the text one).
created = subpacket(2, (CREATED + 10).to_bytes(4, "big"))
issuer = subpacket(33, b"\x06" + primary_fpr)
stranger = bytes([primary_fpr[0] ^ 1]) + primary_fpr[1:]
salt = counting(0xB0, 16)
signatures = {
    "kV6SigGood": signature(primary, 0, issuer + created, b"", salt, DATA),
    "kV6SigNoIssuer": signature(primary, 0, created, b"", salt, DATA),
    "kV6SigKeyIdOnly": signature(primary, 0, created, subpacket(16, primary_fpr[:8]), salt, DATA),
    "kV6SigText": signature(primary, 1, issuer + created, b"", salt,
                            TEXT.replace(b"\n", b"\r\n")),
    "kV6SigShortSalt": signature(primary, 0, issuer + created, b"", salt[:15], DATA),
    "kV6SigOtherIssuer": signature(primary, 0, subpacket(33, b"\x06" + stranger) + created, b"",
                                   salt, DATA),
    "kV6SigUnknownCritical": signature(primary, 0, issuer + created + bytes([2, 0x80 | 100, 0]),
                                       b"", salt, DATA),
}


# A message to the subkey: a version 6 session key packet, version 2 encrypted data (AES-256,
# GCM, 4096-byte chunks) holding a one-pass signature, the literal data and the signature.
def seal(key, salt, inner):
    info = bytes([0xC0 | 18, 2, AES256, 3, 6])
    derived = HKDF(hashes.SHA256(), len(key) + 4, salt, info).derive(key)
    gcm, iv = AESGCM(derived[:len(key)]), derived[len(key):]
    slices = [inner[i:i + 4096] for i in range(0, len(inner), 4096)] or [b""]
    body = info[1:] + salt
    for index, chunk in enumerate(slices):
        body += gcm.encrypt(iv + index.to_bytes(8, "big"), chunk, info)
    body += gcm.encrypt(iv + len(slices).to_bytes(8, "big"), b"",
                        info + len(inner).to_bytes(8, "big"))
    return packet(18, body)


def message(ops_salt):
    session = counting(0xC0, 32)
    ephemeral = X25519PrivateKey.from_private_bytes(counting(0xD0, 32))
    e = ephemeral.public_key().public_bytes(*RAW)
    r = subkey.public_key().public_bytes(*RAW)
    kek = HKDF(hashes.SHA256(), 16, None, b"OpenPGP X25519").derive(
        e + r + ephemeral.exchange(subkey.public_key()))
    wrapped = aes_key_wrap(kek, session)
    pkesk = bytes([6, 33, 6]) + subkey_fpr + bytes([25]) + e + bytes([len(wrapped)]) + wrapped
    ops = bytes([6, 0, 8, 27, len(ops_salt)]) + ops_salt + primary_fpr + b"\x01"
    literal = b"b\x00" + bytes(4) + DATA
    inner = packet(4, ops) + packet(11, literal) + packet(2, signatures["kV6SigGood"])
    return armor("MESSAGE", packet(1, pkesk) + seal(session, counting(0xE0, 32), inner))


messages = {
    "kV6MessageSigned": message(salt),
    "kV6MessageOtherSalt": message(counting(0xB1, 16)),
}

out = ["// Written by protondrive_v6_kat.py; run it again rather than editing this file.\n"]
out.append(f'constexpr char kV6Passphrase[] = "{PASSPHRASE.decode()}";\n')
out.append(f'constexpr char kV6Data[] = "{DATA.decode()}";\n')
out.append('constexpr char kV6Text[] = "line one\\nline two\\n";\n')
for name, value in [("kV6PrimaryFingerprint", primary_fpr), ("kV6SubkeyFingerprint", subkey_fpr),
                    ("kV6PrimarySeed", primary_seed), ("kV6SubkeySecret", subkey_secret)]:
    out.append(f'constexpr char {name}[] = "{value.hex()}";\n')
for name, text in {**keys, **messages}.items():
    out.append(f'constexpr char {name}[] = R"({text})";\n')
for name, body in signatures.items():
    out.append(f'constexpr char {name}[] = R"({armor("SIGNATURE", packet(2, body))})";\n')
path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "protondrive_v6_fixtures.inc")
with open(path, "w") as f:
    f.writelines(out)
print("wrote", path)
