#!/usr/bin/env python3
"""Independent known answers of the Filen and Internxt tests (filen_*_test.cpp, internxt_*_test.cpp)
and of the accounts their fakes hold (tests/support/fake_filen.cpp, fake_internxt.cpp).

Written from the services' key derivations and formats as the sign-in and the metadata use them,
with hashlib, hmac, argon2 (python3-argon2) and the `cryptography` package only. Run it to print
the values the tests pin.
"""
import base64
import hashlib
import hmac

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# --- Filen -------------------------------------------------------------------------------------

PASSWORD = "correct horse battery"
V2_SALT = "filen-salt-0123456789"
V3_SALT = "a0b1c2d3e4f5061728394a5b6c7d8e9f"

raw = hashlib.pbkdf2_hmac("sha512", PASSWORD.encode(), V2_SALT.encode(), 200000, 64).hex()
v2_master, v2_login = raw[:64], hashlib.sha512(raw[64:].encode()).hexdigest()
print("filen v2 master key", v2_master)
print("filen v2 login", v2_login)

out = hash_secret_raw(PASSWORD.encode(), bytes.fromhex(V3_SALT), time_cost=3, memory_cost=65536,
                      parallelism=4, hash_len=64, type=Type.ID, version=0x13)
print("filen v3 kek", out[:32].hex())
print("filen v3 login", out[32:].hex())


def master_aes_key(text):
    return hashlib.pbkdf2_hmac("sha512", text.encode(), text.encode(), 1, 32)


def enc_002(key, iv_text, plain):
    return "002" + iv_text + base64.b64encode(AESGCM(key).encrypt(iv_text.encode(), plain.encode(),
                                                                  None)).decode()


def enc_003(key, nonce, plain):
    return "003" + nonce.hex() + base64.b64encode(AESGCM(key).encrypt(nonce, plain.encode(),
                                                                      None)).decode()


def bytes_to_key_md5(passphrase, salt):
    d, out = b"", b""
    while len(out) < 48:
        d = hashlib.md5(d + passphrase + salt).digest()
        out += d
    return out[:32], out[32:48]


def salted(passphrase, salt, plain):
    key, iv = bytes_to_key_md5(passphrase, salt)
    data = plain.encode()
    pad = 16 - len(data) % 16
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return b"Salted__" + salt + e.update(data + bytes([pad]) * pad) + e.finalize()


print("filen master aes key", master_aes_key(v2_master).hex())
print("filen 002", enc_002(master_aes_key(v2_master), "abcdefghijkl", '{"name":"a.txt"}'))
DEK = bytes(range(32))
print("filen 003", enc_003(DEK, bytes(range(100, 112)), '{"name":"b.txt"}'))
print("filen salted", base64.b64encode(salted(v2_master.encode(), bytes(range(1, 9)),
                                              '{"name":"c.txt"}')).decode())

name = "Report 2024.PDF"
lowered = name.lower()
print("filen name hash v2", hashlib.sha1(hashlib.sha512(lowered.encode()).hexdigest().encode())
      .hexdigest())

# The account's private key: the fixed 1024-bit key of tests/engine/crypto_kat.py.
RSA_PKCS8 = open(__file__.rsplit("/", 2)[0] + "/engine/crypto_kat.py").read().split('"""')[3]
key = serialization.load_pem_private_key(RSA_PKCS8.encode(), password=None)
d = key.private_numbers().d
d_bytes = d.to_bytes((d.bit_length() + 7) // 8, "big")
index_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
                 info=b"hmac-sha256-key").derive(d_bytes)
print("filen search index key", index_key.hex())
print("filen name hash v3", hmac.new(index_key, lowered.encode(), "sha256").hexdigest())
print("filen token hash ab", hmac.new(index_key, b"ab", "sha256").hexdigest())

file_key = b"0123456789abcdefghijklmnopqrstuv"
print("filen metadata item key", hashlib.pbkdf2_hmac("sha512", file_key, file_key, 1, 32).hex())
print("filen chunk", (bytes(range(12)) + AESGCM(file_key).encrypt(bytes(range(12)), b"chunk!",
                                                                   None)).hex())

# --- Internxt ----------------------------------------------------------------------------------

APP_SECRET = b"QUILLONTEST12345"
print("internxt bytes to key", [v.hex() for v in bytes_to_key_md5(b"password",
                                                                   bytes(range(1, 9)))])
print("internxt sKey", salted(APP_SECRET, bytes(range(8, 16)), "0a1b2c3d4e5f").hex())
print("internxt password hash",
      hashlib.pbkdf2_hmac("sha1", PASSWORD.encode(), bytes.fromhex("0a1b2c3d4e5f"), 10000, 32)
      .hex())
MNEMONIC = ("abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
            "abandon about")
seed = hashlib.pbkdf2_hmac("sha512", MNEMONIC.encode(), b"mnemonic", 2048, 64)
print("bip39 seed empty passphrase", seed.hex())
BUCKET = "0123456789abcdef01234567"
bucket_key = hashlib.sha512(seed + bytes.fromhex(BUCKET)).digest()[:32]
print("internxt bucket key", bucket_key.hex())
index = bytes(range(32))
file_key = hashlib.sha512(bucket_key + index).digest()[:32]
print("internxt file key", file_key.hex())
plain = bytes(i % 251 for i in range(100))
e = Cipher(algorithms.AES(file_key), modes.CTR(index[:16])).encryptor()
cipher = e.update(plain) + e.finalize()
print("internxt ctr 100 bytes", cipher.hex())
print("internxt content hash", hashlib.new("ripemd160", hashlib.sha256(cipher).digest())
      .hexdigest())
print("internxt bridge user", base64.b64encode(
    ("bridge@example.com:" + hashlib.sha256(b"user-42").hexdigest()).encode()).decode())
# An index whose first 16 bytes are all 0xff: the counter wraps to zero after the first block.
ff_index = b"\xff" * 16 + bytes(16)
ff_key = hashlib.sha512(bucket_key + ff_index).digest()[:32]
e = Cipher(algorithms.AES(ff_key), modes.ECB()).encryptor()
print("internxt ctr wrap, second block", (e.update(bytes(16)) + e.finalize()).hex())
