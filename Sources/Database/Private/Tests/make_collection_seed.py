#!/usr/bin/env python3
# Writes fuzz/corpus/kedb/collection.kedb straight from the ".kedb" layout,
# independently of the engine: a collection with one occupancy layer "shell"
# whose LOD 0 holds three BTs in one page (a private mask, a shared full BT
# and an empty one), the coarser LODs' Elms up to LOD 29 and the storage index.
import struct
import sys

NONE = 0xFFFFFFFFFFFFFFFF
HEAD = 0x8000000000000000


def elm(origin, children=0, flags=b"\0" * 8, states=None, inline=None):
    inline = inline or {}
    states = states or {}
    out = struct.pack("<3iB", *origin, children) + flags
    out += struct.pack("<B", sum(1 << c for c in inline))
    for c in range(8):
        out += inline[c] if c in inline else struct.pack("<I", states.get(c, 0xFFFFFFFF))
    return out


def page_record(elms, private=0):
    return struct.pack("<II", private, len(elms)) + b"".join(elms)


# LOD 0: BTs (0,0,0) private, (1,0,0) full, (0,1,0) empty; child of (0,0,0)'s group.
records = {}
records[2] = page_record([elm((0, 0, 0), states={1: 1, 2: 0}, inline={0: bytes(range(64))})], private=1)
index_pages = {0: [(0, 2)]}
rid = 3
for lod in range(1, 30):
    records[rid] = page_record([elm((0, 0, 0), children=1)])
    index_pages[lod] = [(0, rid)]
    rid += 1
index = struct.pack("<6iI", 0, 0, 0, 2, 2, 2, 30)
for lod in range(30):
    bts, shared = (3, 2) if lod == 0 else (0, 0)
    index += struct.pack("<IQQQ", lod, bts, shared, len(index_pages[lod]))
    for key, r in index_pages[lod]:
        index += struct.pack("<QQ", key, r)
records[1] = struct.pack("<7I", 10, 0, 0, 0, 1, 3, 0) + index
dictionary = b"\0" * 64 + b"\xff" * 64
records[0] = struct.pack("<QQQI", 30, 64, 30 * 48, 2) + dictionary + struct.pack("<IQI", 1, 1, 5) + b"shell"

pages = []


def add_record(data):
    chunks = [data[i:i + 4080] for i in range(0, len(data), 4080)] or [b""]
    first = len(pages)
    for i, chunk in enumerate(chunks):
        link = HEAD + len(data) if i == 0 else first + i - 1
        nxt = first + i + 1 if i + 1 < len(chunks) else NONE
        pages.append(struct.pack("<QQ", link, nxt) + chunk.ljust(4080, b"\0"))
    return first


pages.append(None)  # page 0: the record map, written last
heads = {r: add_record(records[r]) for r in sorted(records)}
mapping = struct.pack("<Q", len(heads)) + b"".join(struct.pack("<QQ", r, heads[r]) for r in sorted(heads))
assert len(mapping) <= 4080
pages[0] = struct.pack("<QQ", HEAD + len(mapping), NONE) + mapping.ljust(4080, b"\0")
data = b"KEDB" + struct.pack("<IQQ", 1, len(pages), NONE) + b"".join(pages)
with open(sys.argv[1] if len(sys.argv) > 1 else "collection.kedb", "wb") as f:
    f.write(data)
