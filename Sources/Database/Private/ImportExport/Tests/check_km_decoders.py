#!/usr/bin/env python3
"""Decodes the blocks of ".km" files with decoders that are not ours: zstd blocks
with the `zstd -d` command, LZMA blocks with Python's raw LZMA1 decoder after the 5
property bytes; raw blocks are copied. The logical stream rebuilt from each
compressed form must equal the plain form byte for byte.

Usage: check_km_decoders.py <ke_make_sample_volume> [<sample.km to compare>]
"""
import lzma
import os
import struct
import subprocess
import sys
import tempfile


def logical_stream(data):
    out = bytearray(data[:16])  # "KMSCENE", version record: always plain
    pos, blocks = 16, {"NOEN": 0, "ENC\0": 0, "ENC1": 0}
    while pos < len(data):
        tag = data[pos:pos + 4].decode("latin-1")
        if tag == "NOEN":
            (n,) = struct.unpack_from("<Q", data, pos + 4)
            out += data[pos + 12:pos + 12 + n]
            pos += 12 + n
        elif tag in ("ENC\0", "ENC1"):
            d, n = struct.unpack_from("<QQ", data, pos + 4)
            payload = data[pos + 20:pos + 20 + n]
            if tag == "ENC1":
                decoded = subprocess.run(["zstd", "-d", "-c", "-q"], input=payload, stdout=subprocess.PIPE,
                                         check=True).stdout
            else:
                props, (dict_size,) = payload[0], struct.unpack_from("<I", payload, 1)
                lc, lp, pb = props % 9, (props // 9) % 5, props // 45
                dec = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[
                    {"id": lzma.FILTER_LZMA1, "dict_size": dict_size, "lc": lc, "lp": lp, "pb": pb}])
                decoded = dec.decompress(payload[5:], max_length=d)
            if len(decoded) != d:
                raise SystemExit(f"{tag!r} block at {pos}: decoded {len(decoded)} bytes, header says {d}")
            out += decoded
            pos += 20 + n
        else:
            out += data[pos:pos + 4]
            pos += 4
        if tag in blocks:
            blocks[tag] += 1
    return bytes(out), blocks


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
    tool = sys.argv[1]
    check_usage(tool)
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([tool, "--forms", folder], check=True, stdout=subprocess.DEVNULL)
        read = lambda name: open(os.path.join(folder, name), "rb").read()
        plain = read("terrain_plain.km")
        for name, tag in (("terrain_lzma.km", "ENC\0"), ("terrain_zstd.km", "ENC1")):
            stream, blocks = logical_stream(read(name))
            if not blocks[tag]:
                raise SystemExit(f"{name}: no {tag!r} block to check")
            if stream != plain:
                raise SystemExit(f"{name}: the decoded stream differs from the plain file")
            print(f"{name}: {blocks} decode to the plain file's {len(plain)} bytes")
        if len(sys.argv) > 2:
            if read("terrain_zstd.km") != open(sys.argv[2], "rb").read():
                raise SystemExit(f"the generator no longer reproduces {sys.argv[2]}")
            print(f"{sys.argv[2]} reproduced byte for byte")


if __name__ == "__main__":
    main()
