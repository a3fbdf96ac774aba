#!/usr/bin/env python3
"""Independent computation of the service account assertion that gcs_offline_test.cpp pins.

The key is the RSA key of RFC 7515 A.2, rebuilt from the JWK the RFC prints; signing the RFC's
own signing input gives the RFC's published signature, which proves the key. Uses the
`cryptography` package only.
"""
import base64
import json

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def number(text):
    return int.from_bytes(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)), "big")


n = number(
    "ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4Ql"
    "L-yRT-SFd2lZS-pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUs"
    "LA9e-KXBdQOS-UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoud"
    "F8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ")
e = 65537
d = number(
    "Eq5xpGnNCivDflJsRQBXHx1hdR1k6Ulwe2JZD50LpXyWPEAeP88vLNO97IjlA7_GQ5sLKMgvfTeXZx9SE-7YwVol2NXOoAJe"
    "46sui395IW_GO-pWJ1O0BkTGoVEn2bKVRUCgu-GjBVaYLU6f3l9kJfFNS3E0QbVdxzubSu3Mkqzjkn439X0M_V51gfpRLI9J"
    "YanrC4D4qAdGcopV_0ZHHzQlBjudU2QvXt4ehNYTCBr6XCLQUShb1juUO1ZdiYoFaFQT5Tw8bGUl_x_jTj3ccPDVZFD9pIuh"
    "LhBOneufuBiB4cS98l2SR_RQyGWSeWjnczT0QU91p1DhOVRuOopznQ")
p, q = rsa.rsa_recover_prime_factors(n, e, d)
key = rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), rsa.rsa_crt_iqmp(p, q),
                            rsa.RSAPublicNumbers(e, n)).private_key()


def sign(signing_input):
    return b64url(key.sign(signing_input.encode(), padding.PKCS1v15(), hashes.SHA256()))


rfc_input = ("eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxl"
             "LmNvbS9pc19yb290Ijp0cnVlfQ")
print("rfc 7515 a.2", rfc_input + "." + sign(rfc_input))

compact = dict(sort_keys=True, separators=(",", ":"))
header = json.dumps({"alg": "RS256", "kid": "key-1", "typ": "JWT"}, **compact)
claims = json.dumps({"aud": "https://oauth2.googleapis.com/token", "exp": 1700003600,
                     "iat": 1700000000, "iss": "uploader@quillon-test.iam.gserviceaccount.com",
                     "scope": "https://www.googleapis.com/auth/devstorage.read_write"}, **compact)
assertion = b64url(header.encode()) + "." + b64url(claims.encode())
print("assertion", assertion + "." + sign(assertion))
