#!/usr/bin/env python3
"""Independent computation of the known answers in crypto_test.cpp that no RFC prints.

Uses hashlib, hmac and the `cryptography` package only. Run it to print the values the tests pin.
"""
import base64
import hashlib

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

RSA_PKCS8 = """-----BEGIN PRIVATE KEY-----
MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBAL7xNoEjTADiwZKn
Q1i3bD/NOVaTN5zMKy5rQhP8v2Fr5IB/7TXaBp/p0Y8EK4K0jQFBwzd4oahWWCa8
vV98pJbEkWhCoC0KmK4HQX1zhPTE6xeV5AxJ6rv0+xLoOTmPiYEsgQi0e3mSp2Z7
EpYn1eRaPbdMMcS/2ozMIOvGlIQbAgMBAAECgYBRsdKoHfn+xwYbQQVHh/MAuUW3
DPXWWGSBT9LNym33uLnjYNiVGduLv/axQg97tNQ/nWtw6GQCKi89I7PCjwm72pm4
8lTXPp6pZSNE1tSWdcWwkMTeaCEx0q/RhfDGLfzFl0DNjAD51MBdTU7e8OYvzavo
oJkfD2UGMLkuilzMwQJBAOkflp56Vy73v1pFH14NxstN5E8O1HaGF8fe7QsdXCZ8
16CHVhduayXDa+R2kr4SSm3j79rmm0kYkD8PKPt6MFUCQQDRrfhjPJvoIyjs/314
o4notEuvhT+YYbOyrrKhH41fFtriUlKY1Ah0+k9VkSoy3YYFg91i0OYLbUitgRQN
iZKvAkEAgra2kpfQiMJbpfb6Fpes7tP2/yk2klqvvN9PlJraz63Sje00paDBLYR8
27Zso2zIFQPoupnxWjQOtXz/oropnQJBAK420c4CKbeynuprTSDTIF6MjuYC3FgL
tXac2CYvRRLgtnSc2avJYE1xPEFoH5urmxMyANt9neWYo24ldTfaOlkCQAEAOEfD
7XGBSurJyGNaa41W6WUR8cMfuNFVgksgQlk/D7ZHmIgNjjowwzweHQe34HlEctl3
rkR0UHVgZ8iUli8=
-----END PRIVATE KEY-----
"""


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


# RS256 over the JWS of RFC 7515 A.2 (its header and payload), with the test's own key.
header = b'{"alg":"RS256"}'
payload = b'{"iss":"joe",\r\n "exp":1300819380,\r\n "http://example.com/is_root":true}'
signing_input = (b64url(header) + "." + b64url(payload)).encode()
key = serialization.load_pem_private_key(RSA_PKCS8.encode(), None)
signature = key.sign(signing_input, padding.PKCS1v15(), hashes.SHA256())
print("jws", signing_input.decode() + "." + b64url(signature))
d = key.private_numbers().d
print("rsa d", d.to_bytes((d.bit_length() + 7) // 8, "big").hex())

# PBKDF2 with HMAC-SHA-512 and -256 (the RFC 6070 vectors are SHA-1 only).
print("pbkdf2 sha512", hashlib.pbkdf2_hmac("sha512", b"password", b"salt", 1000, 64).hex())
print("pbkdf2 sha256", hashlib.pbkdf2_hmac("sha256", b"password", b"salt", 20000, 32).hex())


# EVP_BytesToKey by its definition, beside `openssl enc -P`.
def bytes_to_key(name, password, salt, count, key_size, iv_size):
    out, block = b"", b""
    while len(out) < key_size + iv_size:
        block = hashlib.new(name, block + password + salt).digest()
        for _ in range(count - 1):
            block = hashlib.new(name, block).digest()
        out += block
    return out[:key_size].hex(), out[key_size:key_size + iv_size].hex()


print("bytes_to_key md5", bytes_to_key("md5", b"password", bytes(range(1, 9)), 1, 32, 16))
print("bytes_to_key sha256 nosalt", bytes_to_key("sha256", b"secret", b"", 1, 16, 16))
print("bytes_to_key sha1 count 3", bytes_to_key("sha1", b"password", bytes(range(1, 9)), 3, 24, 16))

# AES-128-CTR from a counter block of all ones: the 128-bit counter wraps to zero.
K = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
e = Cipher(algorithms.AES(K), modes.CTR(b"\xff" * 16)).encryptor()
print("ctr wrap keystream", (e.update(bytes(48)) + e.finalize()).hex())

# AES-256-CFB over a stream longer than one step of the decryption, ending inside a block.
K256 = bytes.fromhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")
plain = bytes((i * 7 + 3) % 256 for i in range(200003))
e = Cipher(algorithms.AES(K256), modes.CFB(bytes(range(16)))).encryptor()
print("cfb long sha256", hashlib.sha256(e.update(plain) + e.finalize()).hexdigest())

# The 16 bytes that bcrypt's salt text "CCCCCCCCCCCCCCCCCCCCC." stands for.
ALPHABET = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
bits = "".join(format(ALPHABET.index(c), "06b") for c in "CCCCCCCCCCCCCCCCCCCCC.")
print("bcrypt salt", bytes(int(bits[i:i + 8], 2) for i in range(0, 128, 8)).hex())

# SRP-6a of RFC 5054 Appendix B from its inputs (the RFC prints k, x, v, u, A, B and S).
N = int("EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B48"
        "13D692C6E0E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF"
        "1885C529F566660E57EC68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3",
        16)


def pad(n):
    return n.to_bytes(128, "big")


def H(*parts):
    return hashlib.sha1(b"".join(parts)).digest()


s = bytes.fromhex("BEB25379D1A8581EB5A727673A2441EE")
k = int.from_bytes(H(pad(N), pad(2)), "big")
x = int.from_bytes(H(s, H(b"alice:password123")), "big")
v = pow(2, x, N)
a = int("60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393", 16)
b = int("E487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20", 16)
A = pow(2, a, N)
B = (k * v + pow(2, b, N)) % N
u = int.from_bytes(H(pad(A), pad(B)), "big")
S = pow((B - k * v) % N, a + u * x, N)
for name, value in [("k", k), ("x", x), ("v", v), ("A", A), ("B", B), ("u", u), ("S", S)]:
    print("srp", name, format(value, "x"))
# The proofs of RFC 2945 over the same session, as Apple forms them (every integer padded).
K_ = H(pad(S))
group = bytes(p ^ q for p, q in zip(H(pad(N)), H(pad(2))))
M1 = H(group, H(b"alice"), s, pad(A), pad(B), K_)
print("srp M1", M1.hex(), "M2", H(pad(A), M1, K_).hex())
