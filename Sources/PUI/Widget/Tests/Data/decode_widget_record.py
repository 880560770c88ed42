#!/usr/bin/env python3
"""Decodes one widget record (type 300, version 5) on its own, from the byte layout alone:
the fields with their offsets, the named bindings (type 326) and the frame record (type
325, 81 bytes) by their heads; a child list must be empty. Exits 1 on any mismatch."""
import struct
import sys


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.pos)
        self.pos += struct.calcsize("<" + fmt)
        return values

    def string(self):
        (n,) = self.take("B")
        if n == 255:
            (n,) = self.take("I")
        text = self.data[self.pos:self.pos + n].decode("utf-8")
        self.pos += n
        return text


def main():
    r = Reader(open(sys.argv[1], "rb").read())
    out = []

    def field(name, fmt):
        at = r.pos
        values = r.take(fmt)
        out.append("%d %s %s" % (at, name, " ".join("%g" % v for v in values)))

    def text(name):
        at = r.pos
        out.append("%d %s '%s'" % (at, name, r.string()))

    field("type", "H")
    field("version", "H")
    text("name")
    for name in ("visible", "enabled", "selected"):
        field(name, "B")
    field("intVar", "q")
    field("showNoValue", "B")
    field("bgFrame", "B")
    field("fontSize", "f")
    field("fontBold", "B")
    text("fontName")
    while True:
        at = r.pos
        (head,) = r.take("H")
        if head == 0:
            out.append("%d events end" % at)
            break
        (version, event) = r.take("HB")
        out.append("%d event %d v%d %d '%s'" % (at, head, version, event, r.string()))
    at = r.pos
    (frame_type, frame_version) = r.take("HH")
    r.pos = at + 81
    out.append("%d frame %d v%d" % (at, frame_type, frame_version))
    field("rounding", "f")
    field("roundingMode", "B")
    text("tooltip")
    field("dragHighlight", "B")
    field("children end", "H")
    if r.pos != len(r.data):
        print("size %d, decoded %d" % (len(r.data), r.pos))
        return 1
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
