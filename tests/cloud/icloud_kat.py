#!/usr/bin/env python3
"""Independent computation of the Apple ID sign-in values pinned in icloud_parts_test.cpp.

SRP-6a over the 2048-bit group of RFC 5054 with SHA-256, x without the account name, the
password key PBKDF2-HMAC-SHA256 of the password's SHA-256 ("s2k": raw, "s2k_fo": hex), and the
proofs of RFC 2945. Uses hashlib only. Run it to print the values the tests pin.
"""
import hashlib

N = int(
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E075"
    "7767A13DD52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE8"
    "2918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A"
    "23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA"
    "032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8"
    "E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73", 16)
g = 2
SIZE = 256


def H(*parts):
    return hashlib.sha256(b"".join(parts)).digest()


def pad(n):
    return n.to_bytes(SIZE, "big")


def password_key(password, salt, count, protocol):
    h = hashlib.sha256(password.encode()).digest()
    p = h if protocol == "s2k" else h.hex().encode()
    return hashlib.pbkdf2_hmac("sha256", p, salt, count, 32)


PASSWORD = "correct horse battery"
IDENTITY = "alice@example.com"
SALT = bytes.fromhex("5a17009ce341b80266d01f7e932ac458")
COUNT = 20000
A_SECRET = bytes.fromhex("0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0")
B_SECRET = bytes.fromhex("a0b1c2d3e4f5061728394a5b6c7d8e9f0a1b2c3d4e5f60718293a4b5c6d7e8f9")

for protocol in ("s2k", "s2k_fo"):
    print(protocol, password_key(PASSWORD, SALT, COUNT, protocol).hex())

key = password_key(PASSWORD, SALT, COUNT, "s2k")
x = int.from_bytes(H(SALT, H(b":", key)), "big")
v = pow(g, x, N)
k = int.from_bytes(H(N.to_bytes(SIZE, "big"), pad(g)), "big")
a = int.from_bytes(A_SECRET, "big")
b = int.from_bytes(B_SECRET, "big")
A = pow(g, a, N)
B = (k * v + pow(g, b, N)) % N
u = int.from_bytes(H(pad(A), pad(B)), "big")
S = pow((B - k * v) % N, a + u * x, N)
assert S == pow(A * pow(v, u, N) % N, b, N)
K = H(pad(S))
hn = H(N.to_bytes(SIZE, "big"))
hg = H(pad(g))
M1 = H(bytes(p ^ q for p, q in zip(hn, hg)), H(IDENTITY.encode()), SALT, pad(A), pad(B), K)
M2 = H(pad(A), M1, K)
print("B", pad(B).hex())
print("M1", M1.hex())
print("M2", M2.hex())
