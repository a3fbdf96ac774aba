#!/usr/bin/env python3
"""Independent computation of the PikPak known answers that pikpak_test.cpp pins.

The request check's signature (an MD5 chain over the salts of the test), the device id of a
user, the content hash (SHA-1 over the SHA-1s of 256 KiB blocks; byte k of the data is k % 251)
and the Signature Version 4 headers of two bucket requests with an unsigned payload.
"""
import hashlib, hmac
salts = ["a", "bb", "", "q!~", "Z9", "salt-5", "6", "seven", "8 8", "nine", "10", "eleven", "12", "thirteen", "14"]
text = "Qh3TrWz7KcVd2LsE" + "2.0.0" + "pikpak.example" + "0123456789abcdef0123456789abcdef" + "1700000000123"
for s in salts: text = hashlib.md5((text + s).encode()).hexdigest()
print("sign", "1." + text)
print("device", hashlib.md5(b"anna@example.com").hexdigest())
def data(n): return bytes(k % 251 for k in range(n))
for n in [0, 1, 262144, 262145, 600000]:
    d = data(n); outer = hashlib.sha1()
    for at in range(0, n, 262144): outer.update(hashlib.sha1(d[at:at+262144]).digest())
    print("hash", n, outer.hexdigest())
def sign(method, host, path, query, date, key_id, secret, token):
    hdrs = [("host", host), ("x-amz-content-sha256", "UNSIGNED-PAYLOAD"), ("x-amz-date", date)]
    if token: hdrs.append(("x-amz-security-token", token))
    hdrs.sort()
    pieces = [p if "=" in p else p + "=" for p in query.split("&") if p]
    canon = "\n".join([method, path, "&".join(pieces), "".join(f"{n}:{v.strip()}\n" for n, v in hdrs), ";".join(n for n, _ in hdrs), "UNSIGNED-PAYLOAD"])
    scope = f"{date[:8]}/pikpak/s3/aws4_request"
    sts = "\n".join(["AWS4-HMAC-SHA256", date, scope, hashlib.sha256(canon.encode()).hexdigest()])
    k = ("AWS4" + secret).encode()
    for part in [date[:8], "pikpak", "s3", "aws4_request"]: k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    sig = hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()
    return f"AWS4-HMAC-SHA256 Credential={key_id}/{scope}, SignedHeaders={';'.join(n for n,_ in hdrs)}, Signature={sig}"
print("v4a", sign("PUT", "bucket.oss-accelerate.aliyuncs.com", "/a%20b/c.txt", "partNumber=2&uploadId=up%2F1%2Bx", "20240102T030405Z", "AKID", "secret", "tok"))
print("v4b", sign("POST", "127.0.0.1:9000", "/bucket/k%C3%A9y", "uploads", "20240102T030405Z", "AKID", "secret", ""))
