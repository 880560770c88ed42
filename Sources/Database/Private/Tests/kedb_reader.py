#!/usr/bin/env python3
"""Reads a voxel collection ".kedb" file with struct alone, written from the
file's layout (file header, pages, record map, manager header, layer records,
storage index, page records), and prints one line per layer and per BT so a
test can compare it with what the engine holds."""
import struct
import sys

NONE = 0xFFFFFFFFFFFFFFFF
HEAD = 0x8000000000000000
PAGE, PAYLOAD, FILE_HEADER = 4096, 4080, 24


class Kedb:
    def __init__(self, data):
        magic, version, self.pages, self.first_empty = struct.unpack_from("<4sIQQ", data, 0)
        assert magic == b"KEDB" and version == 1, "not a version 1 .kedb file"
        assert len(data) == FILE_HEADER + self.pages * PAGE, "size does not match the page count"
        self.data = data
        mapping = self.chain(0)
        (count,) = struct.unpack_from("<Q", mapping, 0)
        self.heads = dict(struct.unpack_from("<QQ", mapping, 8 + 16 * i) for i in range(count))

    def page(self, n):
        at = FILE_HEADER + n * PAGE
        link, nxt = struct.unpack_from("<QQ", self.data, at)
        return link, nxt, self.data[at + 16:at + PAGE]

    def chain(self, head):
        link, nxt, payload = self.page(head)
        assert link & HEAD and link != NONE, "page %d is no head page" % head
        left = link & ~HEAD
        out, prev = bytearray(), head
        out += payload[:min(left, PAYLOAD)]
        left -= min(left, PAYLOAD)
        while left:
            assert nxt != NONE, "chain too short"
            link, following, payload = self.page(nxt)
            assert link == prev, "broken back link"
            out += payload[:min(left, PAYLOAD)]
            left -= min(left, PAYLOAD)
            prev, nxt = nxt, following
        return bytes(out)

    def record(self, rid):
        return self.chain(self.heads[rid])


class Cursor:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, fmt):
        v = struct.unpack_from("<" + fmt, self.data, self.pos)
        self.pos += struct.calcsize("<" + fmt)
        return v if len(v) > 1 else v[0]

    def raw(self, n):
        v = self.data[self.pos:self.pos + n]
        self.pos += n
        return v


def main(path):
    f = Kedb(open(path, "rb").read())
    h = Cursor(f.record(0))
    blocks, bt_size, elm_size = h.take("QQQ")
    n = h.take("I")
    dictionary = [h.raw(64) for _ in range(n)]
    print("dictionary %d" % n)
    for _ in range(h.take("I")):
        rid, length = h.take("QI")
        name = h.raw(length).decode("utf-8", "replace")
        r = Cursor(f.record(rid))
        dtype, method_a, method_b, exponent, lods, offset, level = r.take("7I")
        print("layer %s type=%d methods=%d,%d exponent=%d lods=%d offset=%d level=%d" %
              (name, dtype, method_a, method_b, exponent, lods, offset, level))
        box = r.take("6i")
        assert r.take("I") == 30
        bts = []
        for _ in range(30):
            lod, count, shared, pages = r.take("IQQQ")
            print("  lod %d bts=%d shared=%d" % (lod, count, shared))
            for _ in range(pages):
                key, page_rid = r.take("QQ")
                p = Cursor(f.record(page_rid))
                _private, elms = p.take("II")
                for _ in range(elms):
                    x, y, z = p.take("3i")
                    _children = p.take("B")
                    flags = p.raw(8)
                    inline = p.take("B")
                    for c in range(8):
                        if inline >> c & 1:
                            mask, state = p.raw(64), "private"
                        else:
                            word = p.take("I")
                            if word == 0xFFFFFFFF:
                                continue
                            mask, state = dictionary[word], "shared"
                        bts.append((lod, x + (c & 1), y + (c >> 1 & 1), z + (c >> 2 & 1), flags[c], state, mask))
                assert p.pos == len(p.data), "bytes after the last Elm entry"
        assert r.pos == len(r.data), "bytes after the storage index"
        for lod, x, y, z, flag, state, mask in sorted(bts):
            print("  bt %d %d %d %d flags=%d %s %s" % (lod, x, y, z, flag, state, mask.hex()))


if __name__ == "__main__":
    main(sys.argv[1])
