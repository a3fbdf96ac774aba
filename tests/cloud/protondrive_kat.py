#!/usr/bin/env python3
"""Independent computation of the Proton sign-in known answers in protondrive_srp_test.cpp.

Uses hashlib and the system's crypt (libxcrypt's bcrypt) only. Run it to print the values the
tests pin.
"""
import crypt
import hashlib
import random

# The test's own 2048-bit safe prime, 3 mod 8 (made with `openssl prime -generate -safe`).
N = int(
    "FD5418612C580F91D15726AB4F1D937FC9CB2AEE0C0A8FCEC5FC67069602C8D7D45B517FA0AB2E065E9E74D4"
    "A505CD5A3942828008B9093F8E2706B623584593E9082A7A3AC6975F1FD0EECE6439620FB2B59B4EB283104F"
    "AEC316ECCD7289827915404B0DD0255CC255B3669B5B27CB05741BAB292B562FDF79EA9129F6DCE25D55C977"
    "DF8D71137A516C305C9DBA60F8D9B058F0F6F773C5CFA57C32EC32FB1018773D8F39E866C69C67FAE7F931B8"
    "7FCB3204B1D5612828C88F28BF9685146633B316149163BC971B1EDF2A13BBBE2DB71602C1F0CC80BF318FBE"
    "86290219C41489D2484CBC4FC82C080021DB4E5DE22C3B578D54D26F2C86A6F77683043B",
    16)


def probable_prime(n, rounds=40):
    if n < 4:
        return n in (2, 3)
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    rng = random.Random(1)
    for _ in range(rounds):
        y = pow(rng.randrange(2, n - 1), d, n)
        if y in (1, n - 1):
            continue
        for _ in range(s - 1):
            y = pow(y, 2, n)
            if y == n - 1:
                break
        else:
            return False
    return True


assert N.bit_length() == 2048 and N % 8 == 3
assert probable_prime(N) and probable_prime((N - 1) // 2)
assert not probable_prime((N + 8 - 1) // 2), "N + 8 must have a composite half"


def le(n):
    return n.to_bytes(256, "little")


def expand(data):
    return b"".join(hashlib.sha512(data + bytes([i])).digest() for i in range(4))


ALPHABET = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def bcrypt_b64(data):
    bits = "".join(format(b, "08b") for b in data)
    bits += "0" * (-len(bits) % 6)
    return "".join(ALPHABET[int(bits[i:i + 6], 2)] for i in range(0, len(bits), 6))


def bcrypt_2y(password, salt16):
    return crypt.crypt(password, "$2y$10$" + bcrypt_b64(salt16)[:22])


print("modulus_le", le(N).hex())
salt10 = bytes(range(1, 11))
password = "correct horse battery"
h = bcrypt_2y(password, salt10 + b"proton")
print("bcrypt", h)
x = expand(h.encode() + le(N))
print("x", x.hex())
xi = int.from_bytes(x, "little")

g = 2
k = int.from_bytes(expand(le(g) + le(N)), "little") % N
a = int.from_bytes(hashlib.sha512(b"client secret").digest() * 4, "big") % (N - 4098) + 4097
b = int.from_bytes(hashlib.sha512(b"server secret").digest() * 4, "big") % (N - 2) + 1
v = pow(g, xi, N)
B = (k * v + pow(g, b, N)) % N
A = pow(g, a, N)
u = int.from_bytes(expand(le(A) + le(B)), "little")
S = pow((B + N - (k * pow(g, xi, N)) % N) % N, (u * xi + a) % (N - 1), N)
M1 = expand(le(A) + le(B) + le(S))
M2 = expand(le(A) + M1 + le(S))
print("a_be", a.to_bytes(256, "big").hex())
print("B_le", le(B).hex())
print("A_le", le(A).hex())
print("M1", M1.hex())
print("M2", M2.hex())

key_salt = bytes(range(16, 32))
print("key_passphrase", bcrypt_2y("mailbox secret", key_salt)[-31:])
long_password = "p" * 100
print("long equal", bcrypt_2y(long_password, key_salt) == bcrypt_2y(long_password[:72], key_salt))
print("expand_empty", expand(b"").hex())
