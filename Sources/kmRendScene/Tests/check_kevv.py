#!/usr/bin/env python3
"""Reads KEVV files with a reader that is not ours (Python's struct), decodes their
state data with decoders that are not ours (`zstd -d`, Python's raw LZMA1 decoder
after the 5 property bytes) and checks every size the headers state. The sample
generator, run again, must give the committed file's timelines and decoded data.

Usage: check_kevv.py <ke_make_sample_kevv> <Terrain.kevv>
"""
import lzma
import os
import struct
import subprocess
import sys
import tempfile


def decode(payload, encoding, size):
    if encoding == 0:
        return payload[:size]
    if encoding == 2:
        return subprocess.run(["zstd", "-d", "-c", "-q"], input=payload, stdout=subprocess.PIPE, check=True).stdout
    props, (dict_size,) = payload[0], struct.unpack_from("<I", payload, 1)
    lc, lp, pb = props % 9, (props // 9) % 5, props // 45
    dec = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[
        {"id": lzma.FILTER_LZMA1, "dict_size": dict_size, "lc": lc, "lp": lp, "pb": pb}])
    return dec.decompress(payload[5:], max_length=size)


def parse_state(h):
    begin, end, offset = struct.unpack_from("<iiQ", h, 0)
    tw, th, tcount, bits, fmt, tenc, _, tencsize, tdec = struct.unpack_from("<BBHBBBBIi", h, 16)
    chunks, per, gelms, gsize, xo, xw, yo, yw, genc, gencsize = struct.unpack_from("<HHHBBBBBBI", h, 32)
    (gdec,) = struct.unpack_from("<i", h, 48)
    return dict(begin=begin, end=end, offset=offset, tw=tw, th=th, tcount=tcount, bits=bits, tenc=tenc & 15,
                tencsize=tencsize, tdec=tdec, chunks=chunks, per=per, gelms=gelms, gsize=gsize, fields=(xo, xw, yo, yw),
                genc=genc & 15, gencsize=gencsize, gdec=gdec)


def read(data):
    magic, _, _, timing, frame_us, placement, offset = struct.unpack_from("<4sIIIIIQ", data, 0)
    if magic != b"KEVV":
        raise SystemExit("not a KEVV file")
    timelines, states, pos = {}, {}, 32
    while pos < len(data):
        bmagic, btype, bsize, count = struct.unpack_from("<4sIQI", data, pos)
        if bmagic != b"BLCK":
            raise SystemExit(f"block at {pos}: bad magic")
        pos += 20
        if btype == 1:
            records = [struct.unpack_from("<iiibBHI", data, pos + 20 * i) for i in range(count)]
            pos += 20 * count
            for x, y, z, level, _, _, n in records:
                key = (x, y, z, level)
                timelines[key] = [parse_state(data[pos + 52 * k:pos + 52 * k + 52]) for k in range(n)]
                pos += 52 * n
        elif btype == 2:
            for _ in range(count):
                x, y, z, level, _, _, _ = struct.unpack_from("<iiibBHI", data, pos)
                s = parse_state(data[pos + 20:pos + 72])
                pos += 72
                start = pos
                tsegm = decode(data[pos:pos + (s["tencsize"] if s["tenc"] else s["tdec"])], s["tenc"], s["tdec"])
                pos += s["tencsize"] if s["tenc"] else s["tdec"]
                geom = decode(data[pos:pos + (s["gencsize"] if s["genc"] else s["gdec"])], s["genc"], s["gdec"])
                pos += s["gencsize"] if s["genc"] else s["gdec"]
                states[(x, y, z, level, s["begin"])] = (s, start, tsegm, geom)
        else:
            pos += bsize
    return dict(timing=timing, frame_us=frame_us, placement=placement, offset=offset), timelines, states


def check(name, data):
    head, timelines, states = read(data)
    if not timelines or not states:
        raise SystemExit(f"{name}: no timelines or no state data")
    for key, headers in timelines.items():
        for h in headers:
            s, start, tsegm, geom = states[key + (h["begin"],)]
            if h["offset"] != start:
                raise SystemExit(f"{name} {key}: data offset {h['offset']} but the data starts at {start}")
            for field in ("end", "tdec", "gdec", "tcount", "gelms", "fields"):
                if h[field] != s[field]:
                    raise SystemExit(f"{name} {key}: item header disagrees in {field}")
            if len(tsegm) != h["tdec"] or h["tdec"] != h["tcount"] * h["tw"] * h["th"] * h["bits"] // 8:
                raise SystemExit(f"{name} {key}: tsegm data of {len(tsegm)} bytes, header says {h['tdec']}")
            if len(geom) != h["gdec"] or h["gdec"] != h["gelms"] * h["gsize"] or not h["gelms"]:
                raise SystemExit(f"{name} {key}: geometry of {len(geom)} bytes, header says {h['gdec']}")
            if h["chunks"] != -(-h["gelms"] // h["per"]):
                raise SystemExit(f"{name} {key}: gchunk count")
            for (g,) in struct.iter_unpack("<Q", geom):
                if (g >> 24) & 3 == 3:
                    raise SystemExit(f"{name} {key}: gelm orientation 3")
    encodings = {s["tenc"] for s, *_ in states.values()} | {s["genc"] for s, *_ in states.values()}
    if encodings != {0, 1, 2}:
        raise SystemExit(f"{name}: not every encoding present ({encodings})")
    return timelines, {k: (v[2], v[3]) for k, v in states.items()}


def check_usage(tool):
    """Options are never taken for the file to write: --help and -h print the usage, an
    unknown option is refused with it, and neither leaves a file behind."""
    with tempfile.TemporaryDirectory() as folder:
        for args, code, stream in ((["--help"], 0, "stdout"), (["-h"], 0, "stdout"), (["--bogus"], 2, "stderr"),
                                   ([], 2, "stderr")):
            run = subprocess.run([tool] + args, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if run.returncode != code or "usage:" not in getattr(run, stream):
                raise SystemExit(f"{args}: exit {run.returncode}, {stream} {getattr(run, stream)!r}")
            if os.listdir(folder):
                raise SystemExit(f"{args} wrote {os.listdir(folder)}")
    print("usage: --help, -h, an unknown option and no argument write nothing")


def main():
    tool, committed = sys.argv[1], sys.argv[2]
    check_usage(tool)
    ours = check(committed, open(committed, "rb").read())
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "Terrain.kevv")
        subprocess.run([tool, out], check=True, stdout=subprocess.DEVNULL)
        again = check(out, open(out, "rb").read())
    if ours != again:
        raise SystemExit("the generator no longer gives the committed sample")
    print(f"{len(ours[0])} timelines, {len(ours[1])} states checked")


if __name__ == "__main__":
    main()
