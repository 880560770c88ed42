#!/usr/bin/env python3
"""Reads a window remote-call argument list (the file named first) and prints its values
as one Python literal: numbers, strings, booleans, None, dicts for tables (keys sorted,
integers first), '<ref PATH>' for a table reference, ('Vec3f', x, y, z) for a vector.
Written from the byte layout alone, to check the engine's encoder from outside."""
import struct
import sys


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short data")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def unpack(self, fmt):
        return struct.unpack("<" + fmt, self.take(struct.calcsize("<" + fmt)))[0]

    def string(self):
        n = self.unpack("B")
        if n == 255:
            n = self.unpack("I")
        return self.take(n).decode("utf-8")


def f32(v):
    return float("%.15g" % v)


SCALARS = {1: "f", 2: "d", 3: "b", 4: "h", 5: "i", 6: "q", 7: "B", 8: "H", 9: "I", 10: "Q"}


def value(r):
    t = r.unpack("H")
    if t in SCALARS:
        v = r.unpack(SCALARS[t])
        return f32(v) if t == 1 else v
    if t == 11:
        return r.unpack("B") != 0
    if t == 12:
        return r.string()
    if t == 135:
        return None
    if t == 134:
        return "<ref %s>" % r.string()
    if t == 109:
        return ("Vec3f",) + tuple(f32(r.unpack("f")) for _ in range(3))
    if t == 133:
        r.unpack("H")
        r.unpack("H")
        table = {}
        while True:
            tag = r.unpack("B")
            if tag == 0:
                return dict(sorted(table.items(), key=lambda kv: (isinstance(kv[0], str), kv[0])))
            if tag == 1:
                key = r.unpack("B")
            elif tag == 2:
                key = r.unpack("q")
            elif tag == 3:
                key = r.string()
            else:
                raise ValueError("key tag %d" % tag)
            table[key] = value(r)
    raise ValueError("type %d" % t)


def main():
    with open(sys.argv[1], "rb") as f:
        r = Reader(f.read())
    values = []
    if r.data:
        n = r.unpack("B")
        if n == 255:
            n = r.unpack("I")
        values = [value(r) for _ in range(n)]
    print(repr(values))


if __name__ == "__main__":
    main()
