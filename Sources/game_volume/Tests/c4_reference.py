#!/usr/bin/env python3
"""Encodes C4 colour cells from the cell format's description alone, single
precision emulated with struct. Prints one line per cell: n, the n input
colours (r g b each) and the expected 64-bit cell word. Cases: fixed extremes
(black, white, pure primaries, near-equal luminances, an input above 1) and
seeded random cells of 1 to 16 colours."""
import random
import struct


def f(v):
    return struct.unpack("f", struct.pack("f", v))[0]


def mul(a, b):
    return f(a * b)


def add(a, b):
    return f(a + b)


def sub(a, b):
    return f(a - b)


def luma(c):
    return add(add(mul(f(0.587), c[1]), mul(f(0.299), c[0])), mul(f(0.114), c[2]))


def quant(v, top):
    return max(int(add(mul(f(top), v), f(0.5))), 0)


def error(entry, c, lc):
    dr, dg, db = sub(entry[0], c[0]), sub(entry[1], c[1]), sub(entry[2], c[2])
    a, b, d = mul(f(0.587), dg), mul(f(0.299), dr), mul(f(0.114), db)
    k = sub(f(3.0), mul(sub(f(1.0), lc), sub(f(1.0), lc)))
    return mul(k, add(add(mul(a, a), mul(b, b)), mul(d, d)))


def black256(entry):
    return all(min(max(int(mul(f(256.0), v)), 0), 255) == 0 for v in entry)


def palette(a, b, wa1, wb1, wa2, wb2):
    mix = lambda wa, wb: [add(mul(a[i], f(wa)), mul(b[i], f(wb))) for i in range(3)]
    return [list(a), mix(wa1, wb1), mix(wa2, wb2), list(b)]


def run(pal, colours, lumas, guard):
    idx, total = [], f(0.0)
    for c, lc in zip(colours, lumas):
        errs = [error(e, c, lc) for e in pal]
        best = min(range(4), key=lambda j: (errs[j], j))
        if guard and black256(pal[best]):
            best = [1, 2, 1, 2][best]
        idx.append(best)
        total = add(total, errs[best])
    return idx, total


def encode(colours):
    lumas = [luma(c) for c in colours]
    dark, bright = [0.0] * 3, [0.0] * 3
    dl, bl = f(1.0), f(0.0)
    for c, lc in zip(colours, lumas):
        if lc < dl:
            dl, dark = lc, c
        if lc > bl:
            bl, bright = lc, c
    qd = [quant(dark[0], 31), quant(dark[1], 63), quant(dark[2], 31)]
    qb = [quant(bright[0], 31), quant(bright[1], 63), quant(bright[2], 31)]
    for q in (qd, qb):
        if q[0] > 31 or q[1] > 63 or q[2] > 31:
            return 0
    if sum(qd) + sum(qb) == 0:
        qb = [0, 0, 1]
    guard = sum(qd) == 0 or sum(qb) == 0
    fd = [f(qd[0] / 31), f(qd[1] / 63), f(qd[2] / 31)]
    fb = [f(qb[0] / 31), f(qb[1] / 63), f(qb[2] / 31)]
    ld, lb = luma(fd), luma(fb)
    a0, a1 = (fb, fd) if ld > lb else (fd, fb)
    ia, ea = run(palette(a0, a1, 0.7037037, 0.2962963, 0.29629624, 0.70370376), colours, lumas, guard)
    win = (a0, a1, ia)
    if abs(sub(ld, lb)) >= f(0.0001):
        b0, b1 = (fb, fd) if lb > ld else (fd, fb)
        ib, eb = run(palette(b0, b1, 0.6296296, 0.37037036, 0.3703704, 0.6296296), colours, lumas, guard)
        if eb < ea:
            win = (b0, b1, ib)
    pack = lambda c: quant(c[0], 31) | quant(c[1], 63) << 5 | quant(c[2], 31) << 11
    indices = sum(i << (2 * n) for n, i in enumerate(win[2]))
    return pack(win[0]) | pack(win[1]) << 16 | indices << 32


def main():
    cases = [
        [[1, 0, 0]], [[0, 0, 0]], [[1, 1, 1]], [[0, 0, 0], [1, 1, 1]], [[0, 1, 0], [0, 0, 1], [1, 0, 0]],
        [[0.5, 0.5, 0.5], [0.5, 0.5, 0.5002]], [[1.5, 0, 0]], [[0, 0, 0]] * 16, [[1, 1, 1]] * 16,
    ]
    rng = random.Random(44)
    for _ in range(300):
        n = rng.randint(1, 16)
        pick = rng.choice([lambda: rng.random(), lambda: rng.choice([0.0, 1.0, rng.random()]),
                           lambda: 0.4 + 0.05 * rng.random()])
        cases.append([[pick(), pick(), pick()] for _ in range(n)])
    for colours in cases:
        colours = [[f(v) for v in c] for c in colours]
        values = " ".join("%.9g" % v for c in colours for v in c)
        print(len(colours), values, encode(colours))


main()
