#!/usr/bin/env python3
"""Packs unit directions into N16 words from the format's description alone:
bit 15 the sign of z, bits 7-14 the y field, bits 0-6 the x field, each field
an arccos-spaced angle rounded half away from zero. Prints "x y z word" for
the 26 neighbour directions, single precision emulated with struct."""
import itertools
import math
import struct


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


def nearest(v):
    return int(v + (0.5 if v >= 0 else -0.5))


def pack(x, y, z):
    n = f32(math.sqrt(f32(x * x + y * y + z * z)))
    x, y, z = f32(x / n), f32(y / n), f32(z / n)
    t = f32((math.pi - math.acos(max(-1.0, min(1.0, f32(2 * abs(y) - 1))))) / math.pi)
    a = max(1, min(255, nearest(f32(127 * (-t if y < 0 else t))) + 128))
    s = max(f32(math.sqrt(max(f32(1 - y * y), 0.0))), 0.001)
    u = max(-1.0, min(1.0, f32(x / s)))
    t2 = f32((math.pi - math.acos(max(-1.0, min(1.0, f32(2 * abs(u) - 1))))) / math.pi)
    b = max(1, min(127, nearest(f32(63 * (-t2 if u < 0 else t2))) + 64))
    return a * 128 + b + (0x8000 if z < 0 else 0)


for d in itertools.product((-1, 0, 1), repeat=3):
    if d != (0, 0, 0):
        print(d[0], d[1], d[2], pack(*d))
