#!/usr/bin/env python3
"""Writes FileNameTable.inc: random cache keys and the body file names they
must get, computed with Python's own base64 (the '+' and '/' of the standard
alphabet replaced by '[' and ']'). Run once when the table is (re)made:
    tests/cache/make-file-name-table.py > tests/cache/FileNameTable.inc
The seed is fixed, so the output is always the same."""
import base64
import random

rng = random.Random(20240609)
rows = []
for i in range(200):
    length = rng.choice([1, 2, 3, 4, 5, 6, rng.randint(7, 40), rng.randint(41, 300)])
    if i % 4 == 0:
        # URL-like text with a query, the common case.
        chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~:/?#[]@!$&'()*+,;=%"
        key = ("http://127.0.0.1:8080/" + "".join(rng.choice(chars) for _ in range(length))).encode()
    else:
        # Any byte but NUL (keys are NUL-terminated texts).
        key = bytes(rng.randint(1, 255) for _ in range(length))
    name = base64.b64encode(key).decode().replace("+", "[").replace("/", "]")
    rows.append((key.hex(), name))

print("// Made by make-file-name-table.py: key bytes in hexadecimal, expected file name.")
for hexkey, name in rows:
    print('{"%s", "%s"},' % (hexkey, name))
