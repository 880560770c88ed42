#!/usr/bin/env python3
"""Decodes a captured stream connection from the message byte tables alone (struct,
zlib.crc32) and checks every field: the header, the CRC, the sequence numbers, the
handshake request and reply, the acknowledgments, an application message and a ping.

Usage: decode_messages.py <ke_network_stream_tests>  (runs the capture test itself)"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

KEY = 0x0102030405060708


def frames(data):
    at = 0
    while at < len(data):
        head = data[at:at + 96]
        assert len(head) == 96, "short header"
        magic, crc, reserved, queued, sent = struct.unpack_from("<8s4sIdd", head, 0)
        times = struct.unpack_from("<6d", head, 32)
        seq, mtype, size = struct.unpack_from("<QII", head, 80)
        assert magic == b"kelvwire", magic
        assert reserved == 0
        assert times == (-1.0,) * 6, times
        payload = data[at + 96:at + 96 + size]
        assert len(payload) == size
        yield seq, mtype, crc, payload
        at += 96 + size


def read_string(p, at):
    n = p[at]
    at += 1
    if n == 255:
        (n,) = struct.unpack_from("<I", p, at)
        at += 4
    return p[at:at + n].decode(), at + n


def check_crc(crc, payload, keyed):
    if not keyed:
        assert crc == b"\0\0\0\0", crc
        return
    want = zlib.crc32(struct.pack("<Q", KEY) + payload) & 0xFFFFFFFF
    assert crc == struct.pack(">I", want), (crc, hex(want))


def main():
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, KE_WRITE_STREAM_CAPTURE=folder)
        subprocess.run([sys.argv[1], "--gtest_filter=*WritesCaptureForTheOutsideDecoder"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        c2s = open(os.path.join(folder, "c2s.bin"), "rb").read()
        s2c = open(os.path.join(folder, "s2c.bin"), "rb").read()

    up = list(frames(c2s))
    down = list(frames(s2c))
    assert [f[0] for f in up] == list(range(len(up))), "client sequence"
    assert [f[0] for f in down] == list(range(len(down))), "server sequence"

    # Client: handshake (before it knows the key), acknowledgment, binary, ping.
    assert [f[1] for f in up] == [3, 4, 2, 5], [f[1] for f in up]
    seq, _, crc, p = up[0]
    check_crc(crc, p, False)
    version, reserved = struct.unpack_from("<II", p, 0)
    name, at = read_string(p, 8)
    ticket, at = read_string(p, at)
    system, cpu, second, first = struct.unpack_from("<HHQQ", p, at)
    assert (version, reserved, name, ticket) == (97, 0, "scene-stream", "ticket-1")
    assert (system, cpu) == (2, 2), (system, cpu)
    assert (first, second) == (0x0123456789ABCDEF, 0x1122334455667788)
    assert at + 20 == len(p)
    for _, _, crc, p in up[1:]:
        check_crc(crc, p, True)
    assert up[1][3] == b""
    assert up[2][3] == b"z" * 300
    assert len(up[3][3]) == 8

    # Server: reply, acknowledgment, binary, ping response (the echo).
    assert [f[1] for f in down] == [3, 4, 2, 7], [f[1] for f in down]
    for _, _, crc, p in down:
        check_crc(crc, p, True)
    key, rver, p0, p1, client_id = struct.unpack("<QHIIQ", down[0][3])
    assert (key, rver, p0, p1, client_id) == (KEY, 2, 5, 6, 1)
    assert down[1][3] == b""
    assert down[2][3] == b"hello"
    assert down[3][3] == up[3][3]
    print("decoded %d + %d messages" % (len(up), len(down)))


if __name__ == "__main__":
    main()
