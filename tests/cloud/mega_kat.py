#!/usr/bin/env python3
"""Independent known answers of the MEGA tests (mega_parts_test.cpp) and of the account the fake
holds (tests/support/fake_mega.cpp).

Written from MEGA's key derivations and formats as the sign-in, the attributes and the file MAC
use them, with hashlib and the `cryptography` package only. Run it to print the values the tests
pin.
"""
import base64
import hashlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def ecb(key, data):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(data) + e.finalize()


def b64(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


# --- Password keys -----------------------------------------------------------------------------

def v1_password_key(password):
    data = password + b"\0" * (-len(password) % 4)
    keys = [data[i:i + 16].ljust(16, b"\0") for i in range(0, len(data), 16)]
    pk = bytes.fromhex("93c467e37db0c7a4d1be3f810152cb56")
    for _ in range(65536):
        for k in keys:
            pk = ecb(k, pk)
    return pk


def v1_user_hash(email, pk):
    data = email + b"\0" * (-len(email) % 4)
    h = bytearray(16)
    for i, c in enumerate(data):
        h[i % 16] ^= c
    h = bytes(h)
    for _ in range(16384):
        h = ecb(pk, h)
    return b64(h[0:4] + h[8:12])


EMAIL = b"ada@example.com"
for password in [b"correct horse battery", b"twenty-byte-password", b""]:
    pk = v1_password_key(password)
    print("v1", password, pk.hex(), v1_user_hash(EMAIL, pk))

V2_SALT = bytes(range(32))
raw = hashlib.pbkdf2_hmac("sha512", b"correct horse battery", V2_SALT, 100000, 32)
print("v2 salt", b64(V2_SALT))
print("v2 password key", raw[:16].hex(), "user hash", b64(raw[16:]))

# --- Attributes --------------------------------------------------------------------------------

KEY = bytes(range(16))
plain = b'MEGA{"n":"a.txt"}'
plain += b"\0" * (-len(plain) % 16)
e = Cipher(algorithms.AES(KEY), modes.CBC(bytes(16))).encryptor()
print("attributes a.txt", b64(e.update(plain) + e.finalize()))
plain = b"MEGA{}" + b"\0" * 10
e = Cipher(algorithms.AES(KEY), modes.CBC(bytes(16))).encryptor()
print("attributes {}", b64(e.update(plain) + e.finalize()))

# --- File MAC and content ----------------------------------------------------------------------

NONCE = bytes(range(0xa0, 0xa8))


def chunk_sizes(size):
    n, at = 1, 0
    while at < size:
        step = min(n, 8) * 131072
        yield at, min(step, size - at)
        at += step
        n += 1


def condensed_mac(key, nonce, data):
    file_mac = bytes(16)
    chunks = 0
    for at, length in chunk_sizes(len(data)):
        mac = nonce + nonce
        chunk = data[at:at + length]
        chunk += b"\0" * (-len(chunk) % 16)
        for i in range(0, len(chunk), 16):
            mac = ecb(key, bytes(a ^ b for a, b in zip(mac, chunk[i:i + 16])))
        file_mac = ecb(key, bytes(a ^ b for a, b in zip(file_mac, mac)))
        chunks += 1
    if chunks == 0:
        file_mac = ecb(key, file_mac)
    m = file_mac
    return bytes(m[i] ^ m[i + 4] for i in range(4)) + bytes(m[8 + i] ^ m[12 + i] for i in range(4))


def pattern(size):
    return bytes(i % 251 for i in range(size))


for size in [0, 131072, 131073, 10 * 1048576]:
    print("mac", size, condensed_mac(KEY, NONCE, pattern(size)).hex())

e = Cipher(algorithms.AES(KEY), modes.CTR(NONCE + bytes(8))).encryptor()
stream = e.update(pattern(4096)) + e.finalize()
print("ctr at 1000, 40 bytes", stream[1000:1040].hex())

# --- Proof of work -----------------------------------------------------------------------------

TOKEN = b64(bytes(range(1, 49)))
block = bytes(range(1, 49))
for counter in [1, 2]:
    digest = hashlib.sha256(counter.to_bytes(4, "little") + block * 262144).digest()
    print("pow token", TOKEN, "counter", counter, "value", int.from_bytes(digest[:4], "big"))
