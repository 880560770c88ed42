#!/usr/bin/env python3
"""Connects to 127.0.0.1:PORT (the first argument), reads length-prefixed UI stream
messages (u32 length, then the message; a length of 0 ends) and prints one line per
window chunk. Written from the byte layout alone, to check the engine's writers from
outside: integers little-endian, an id two u64 with the high half first, a string a u8
length (0xFF: a u32 length follows), a byte block a u32 length."""
import socket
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

    def guid(self):
        high = self.unpack("Q")
        low = self.unpack("Q")
        return "%016x:%016x" % (high, low)

    def string(self):
        n = self.unpack("B")
        if n == 0xFF:
            n = self.unpack("I")
        return self.take(n).decode("utf-8")

    def block(self):
        return self.take(self.unpack("I"))


def decode(message, lines):
    r = Reader(message)
    r.unpack("I")  # marker
    r.unpack("I")  # index
    while r.pos < len(r.data):
        kind = r.unpack("H")
        if kind == 18:
            window = r.guid()
            record, version = r.unpack("H"), r.unpack("H")
            asset = r.guid()
            lines.append("18 %s link %d %d %s %d" % (window, record, version, asset, r.unpack("H")))
        elif kind == 19:
            lines.append("19 %s" % r.guid())
        elif kind == 20:
            window = r.guid()
            name = r.string()
            lines.append("20 %s %s %s" % (window, name, r.block().hex()))
        elif kind == 22:
            lines.append("22")
        elif kind == 25:
            window = r.guid()
            lines.append("25 %s %d" % (window, r.unpack("B")))
        elif kind == 24:
            r.block()  # the asset sync bytes: not a window chunk
        else:
            lines.append("unknown %d" % kind)
            return


def main():
    conn = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    data = b""
    while True:
        part = conn.recv(65536)
        if not part:
            break
        data += part
    lines = []
    pos = 0
    while pos + 4 <= len(data):
        n = struct.unpack_from("<I", data, pos)[0]
        pos += 4
        if n == 0:
            break
        decode(data[pos:pos + n], lines)
        lines.append("--")
        pos += n
    print("\n".join(lines))


main()
