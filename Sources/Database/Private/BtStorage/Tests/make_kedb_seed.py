#!/usr/bin/env python3
# Writes fuzz/corpus/kedb/two-records.kedb straight from the ".kedb" layout,
# independently of RecordFile: header, mapping page {0 -> 1, 5 -> 3}, a
# two-page record of 5000 bytes, a ten-byte record and one empty page.
import struct
import sys

NONE = 0xFFFFFFFFFFFFFFFF


def page(link, nxt, payload=b""):
    return struct.pack("<QQ", link, nxt) + payload.ljust(4080, b"\0")


def head(length):
    return 0x8000000000000000 + length


mapping = struct.pack("<Q", 2) + struct.pack("<QQ", 0, 1) + struct.pack("<QQ", 5, 3)
rec0 = bytes((i * 7) & 255 for i in range(5000))
pages = [page(head(len(mapping)), NONE, mapping), page(head(5000), 2, rec0[:4080]), page(1, NONE, rec0[4080:]),
         page(head(10), NONE, b"0123456789"), page(NONE, NONE)]
data = b"KEDB" + struct.pack("<IQQ", 1, len(pages), 4) + b"".join(pages)
with open(sys.argv[1] if len(sys.argv) > 1 else "two-records.kedb", "wb") as f:
    f.write(data)
