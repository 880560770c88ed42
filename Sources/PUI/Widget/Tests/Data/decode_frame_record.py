#!/usr/bin/env python3
"""Decodes a layout frame record (type 325) on its own, from the byte layout alone, and
prints its fields one per line; exits 1 when the size does not match its version."""
import struct
import sys

LAYOUT = [  # (since version, name, struct format)
    (0, "type", "H"), (0, "version", "H"), (0, "pos", "2f"), (0, "posType", "B"),
    (0, "size", "2f"), (0, "sizeTypeX", "B"), (0, "sizeTypeY", "B"), (0, "padding", "2f"),
    (0, "paddingMode", "B"), (0, "margin", "2f"), (0, "marginMode", "B"), (0, "endLine", "B"),
    (0, "bgColor", "4B"), (0, "borderColor", "4B"), (2, "gap", "2f"), (3, "alignItems", "B"),
    (3, "alignSelf", "B"), (3, "justifyContent", "B"), (4, "borderWidth", "f"), (5, "cornerShape", "4f"),
]

def main():
    data = open(sys.argv[1], "rb").read()
    version = struct.unpack_from("<H", data, 2)[0]
    offset = 0
    lines = []
    for since, name, fmt in LAYOUT:
        if version < since:
            continue
        values = struct.unpack_from("<" + fmt, data, offset)
        lines.append("%d %s %s" % (offset, name, " ".join("%g" % v for v in values)))
        offset += struct.calcsize("<" + fmt)
    if offset != len(data):
        print("size %d, expected %d" % (len(data), offset))
        return 1
    print("\n".join(lines))
    return 0

if __name__ == "__main__":
    sys.exit(main())
