#!/usr/bin/env python3
"""Independent computation of the known answers in crypt_format_test.cpp.

Written from the format's definition and the EME paper (Halevi and Rogaway), using only
hashlib.scrypt and single-block AES from the `cryptography` package; XSalsa20 and Poly1305 are
written out here. Run it to print the values the tests pin.
"""
import base64
import hashlib
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

DEFAULT_SALT = bytes.fromhex("A80DF43A8FBD0308A7CAB83E581F86B1")


def derive(password, salt_password):
    salt = salt_password.encode() if salt_password else DEFAULT_SALT
    out = hashlib.scrypt(password.encode(), salt=salt, n=16384, r=8, p=1, maxmem=64 << 20,
                         dklen=80)
    return out[:32], out[32:64], out[64:80]


# --- EME over AES-256 -------------------------------------------------------------------------

def aes(key, block, decrypt=False):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(block) + op.finalize()


def double(block):
    # little-endian 128-bit number times x, reduced by x^128 + x^7 + x^2 + x + 1
    n = int.from_bytes(block, "little")
    n <<= 1
    if n >> 128:
        n = (n & ((1 << 128) - 1)) ^ 0x87
    return n.to_bytes(16, "little")


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def eme(key, tweak, data, decrypt=False):
    assert len(data) % 16 == 0 and 0 < len(data) <= 2048
    m = len(data) // 16
    blocks = [data[i * 16:(i + 1) * 16] for i in range(m)]
    L = double(aes(key, bytes(16)))
    Ls = []
    for _ in range(m):
        Ls.append(L)
        L = double(L)
    ppp = [aes(key, xor(blocks[i], Ls[i]), decrypt) for i in range(m)]
    sp = bytes(16)
    for b in ppp[1:]:
        sp = xor(sp, b)
    mp = xor(xor(ppp[0], sp), tweak)
    mc = aes(key, mp, decrypt)
    M = xor(mp, mc)
    ccc = [None] * m
    for i in range(1, m):
        M = double(M)
        ccc[i] = xor(ppp[i], M)
    sc = bytes(16)
    for b in ccc[1:]:
        sc = xor(sc, b)
    ccc[0] = xor(xor(mc, sc), tweak)
    return b"".join(xor(aes(key, ccc[i], decrypt), Ls[i]) for i in range(m))


# --- names ------------------------------------------------------------------------------------

def encode(data, enc):
    if enc == "base32":
        return base64.b32hexencode(data).decode().rstrip("=").lower()
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def encrypt_name(name_key, tweak, name, enc):
    raw = name.encode()
    pad = 16 - len(raw) % 16
    return encode(eme(name_key, tweak, raw + bytes([pad]) * pad), enc)


def obfuscate(name_key, name):
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
    dir_ = sum(ord(c) for c in name) % 256
    d = dir_ + sum(name_key)
    out = f"{dir_}."
    for ch in name:
        c = ord(ch)
        if ch == "!":
            out += "!!"
        elif "0" <= ch <= "9":
            out += chr(ord("0") + (c - ord("0") + d % 9 + 1) % 10)
        elif ch in letters:
            out += letters[(letters.index(ch) + d % 25 + 1) % 52]
        elif 0xA0 <= c <= 0xFF:
            out += chr(0xA0 + (c - 0xA0 + d % 95 + 1) % 96)
        elif c >= 0x100:
            base = c & ~0xFF
            n = base + (c - base + d % 127 + 1) % 256
            out += ("!" + ch) if 0xD800 <= n <= 0xDFFF else chr(n)
        else:
            out += ch
    return out


# --- XSalsa20-Poly1305 ------------------------------------------------------------------------

def rotl(v, n):
    return ((v << n) | (v >> (32 - n))) & 0xFFFFFFFF


def salsa_rounds(x):
    x = list(x)
    for _ in range(10):
        for a, b, c, d in ((0, 4, 8, 12), (5, 9, 13, 1), (10, 14, 2, 6), (15, 3, 7, 11)):
            x[b] ^= rotl((x[a] + x[d]) & 0xFFFFFFFF, 7)
            x[c] ^= rotl((x[b] + x[a]) & 0xFFFFFFFF, 9)
            x[d] ^= rotl((x[c] + x[b]) & 0xFFFFFFFF, 13)
            x[a] ^= rotl((x[d] + x[c]) & 0xFFFFFFFF, 18)
        for a, b, c, d in ((0, 1, 2, 3), (5, 6, 7, 4), (10, 11, 8, 9), (15, 12, 13, 14)):
            x[b] ^= rotl((x[a] + x[d]) & 0xFFFFFFFF, 7)
            x[c] ^= rotl((x[b] + x[a]) & 0xFFFFFFFF, 9)
            x[d] ^= rotl((x[c] + x[b]) & 0xFFFFFFFF, 13)
            x[a] ^= rotl((x[d] + x[c]) & 0xFFFFFFFF, 18)
    return x


SIGMA = struct.unpack("<4I", b"expand 32-byte k")


def salsa_state(key, sixteen):
    k = struct.unpack("<8I", key)
    n = struct.unpack("<4I", sixteen)
    return [SIGMA[0], k[0], k[1], k[2], k[3], SIGMA[1], n[0], n[1], n[2], n[3], SIGMA[2], k[4],
            k[5], k[6], k[7], SIGMA[3]]


def hsalsa20(key, nonce16):
    x = salsa_rounds(salsa_state(key, nonce16))
    return struct.pack("<8I", *(x[i] for i in (0, 5, 10, 15, 6, 7, 8, 9)))


def salsa20_stream(key, nonce8, length):
    out = b""
    counter = 0
    while len(out) < length:
        s = salsa_state(key, nonce8 + struct.pack("<Q", counter))
        x = salsa_rounds(s)
        out += struct.pack("<16I", *((x[i] + s[i]) & 0xFFFFFFFF for i in range(16)))
        counter += 1
    return out[:length]


def poly1305(key, msg):
    r = int.from_bytes(key[:16], "little") & 0x0FFFFFFC0FFFFFFC0FFFFFFC0FFFFFFF
    s = int.from_bytes(key[16:], "little")
    p = (1 << 130) - 5
    acc = 0
    for i in range(0, len(msg), 16):
        chunk = msg[i:i + 16] + b"\x01"
        acc = (acc + int.from_bytes(chunk, "little")) * r % p
    return ((acc + s) & ((1 << 128) - 1)).to_bytes(16, "little")


def secretbox(key, nonce24, plain):
    sub = hsalsa20(key, nonce24[:16])
    stream = salsa20_stream(sub, nonce24[16:], 32 + len(plain))
    cipher = xor(plain, stream[32:])
    return poly1305(stream[:32], cipher) + cipher


def increment(nonce):
    return ((int.from_bytes(nonce, "little") + 1) % (1 << 192)).to_bytes(24, "little")


def encrypt_file(data_key, nonce, plain):
    out = b"RCLONE\0\0" + nonce
    for i in range(0, len(plain), 65536):
        out += secretbox(data_key, nonce, plain[i:i + 65536])
        nonce = increment(nonce)
    return out


def main():
    dk, nk, tw = derive("password", "")
    print("password/default salt:", dk.hex(), nk.hex(), tw.hex())
    dk2, nk2, tw2 = derive("password", "pepper")
    print("password/pepper:", dk2.hex(), nk2.hex(), tw2.hex())

    key = bytes(range(32))
    tweak = bytes(range(0x40, 0x50))
    for n in (1, 2, 3):
        plain = bytes((i * 11 + 5) % 256 for i in range(16 * n))
        c = eme(key, tweak, plain)
        assert eme(key, tweak, c, decrypt=True) == plain
        print(f"eme {n} blocks:", c.hex())
    plain = bytes((i * 11 + 5) % 256 for i in range(2048))
    print("eme 128 blocks sha256:", hashlib.sha256(eme(key, tweak, plain)).hexdigest())

    for name in ("hello.txt", "0123456789abcde", "0123456789abcdef", "Grüße 日本語 ☃.pdf"):
        for enc in ("base32", "base64"):
            print(f"name {name!r} {enc}:", encrypt_name(nk, tw, name, enc))
    print("name 'hello.txt' pepper base32:", encrypt_name(nk2, tw2, "hello.txt", "base32"))
    for name in ("Hello World!.txt", "Ünïcödé ☃ 2024", "z9Z0~ÿ\u00a0𝄞"):
        print(f"obfuscate {name!r}:", obfuscate(nk, name))

    nonce = bytes([0xFF, 0xFF]) + bytes(range(2, 24))
    small = encrypt_file(dk, nonce, b"abc")
    print("file 'abc':", small.hex())
    big_plain = bytes((i * 7 + 3) % 256 for i in range(3 * 65536 + 5))
    big = encrypt_file(dk, nonce, big_plain)
    print("file 3 blocks + 5:", len(big), hashlib.sha256(big).hexdigest())


if __name__ == "__main__":
    main()
