#!/usr/bin/env python3
"""Known answers for the Cloudinary tests, computed apart from Quillon with hashlib."""
import hashlib

print("sha1(abc)", hashlib.sha1(b"abc").hexdigest())
text = "invalidate=true&public_id=sample&timestamp=1315060510&type=upload" + "abcd"
print("signature text", text)
print("signature", hashlib.sha1(text.encode()).hexdigest())
upload = ("asset_folder=a b/c&display_name=café&overwrite=true&public_id=p1"
          "&timestamp=1700000000&upload_preset=pre" + "s3cr3t")
print("upload signature", hashlib.sha1(upload.encode()).hexdigest())
for folder, name in [("", "photo.JPG"), ("", "photo.png"), ("a/b", "photo.jpg")]:
    print("public id", folder, name,
          hashlib.sha256(f"{folder}/{name}".encode()).digest()[:16].hex())
