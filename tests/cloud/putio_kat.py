#!/usr/bin/env python3
"""Independent computation of the tus Upload-Metadata values that putio_test.cpp pins.

Each value is the standard base64 (RFC 4648, with "=" padding) of the UTF-8 bytes; the keys
and their order are name, no-torrent, parent_id and, when a time is given, updated-at.
"""
import base64


def b64(text):
    return base64.b64encode(text.encode("utf-8")).decode()


def metadata(name, parent_id, updated_at=None):
    pairs = [("name", name), ("no-torrent", "true"), ("parent_id", str(parent_id))]
    if updated_at is not None:
        pairs.append(("updated-at", updated_at))
    return ",".join(f"{key} {b64(value)}" for key, value in pairs)


print(metadata("report.pdf", 0))
print(metadata("Grüße & co.txt", 123456789, "2024-02-29T23:59:58Z"))
print(metadata("ab", -1, ""))
