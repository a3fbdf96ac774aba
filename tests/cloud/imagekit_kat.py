#!/usr/bin/env python3
"""Known answers for the ImageKit tests, computed apart from Quillon with hmac and hashlib."""
import hashlib
import hmac

def sign(path, expiry, key):
    return hmac.new(key.encode(), f"{path}{expiry}".encode(), hashlib.sha1).hexdigest()

print("below endpoint", sign("a/x%20y.png?tr=orig-true", 1700003600, "private_key"))
print("other host", sign("https://other.example/x.png?tr=orig-true", 1700003600, "private_key"))
print("long key", sign("x.png?tr=orig-true", 1700003600, "k" * 100))
