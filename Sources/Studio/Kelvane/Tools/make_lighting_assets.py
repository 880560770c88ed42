#!/usr/bin/env python3
"""Writes the voxel world's built-in lighting assets below Data/Textures, each with its
sidecar in the form the asset layer writes:

- LightProbe/LightProbeTexture.keLightProbeTexture: the light-probe volume the light-probe
  agent carves its probe slots from (id 0cbd9cc7b5c0f0830c915f54339fe871, 64 x 64 x 32
  RGBA8888 texels, dynamic), whose storage starts from
- LightProbe/LightProbeLayer.png: a 64 x 64 RGBA image of zero texels, written into the
  volume's first layer (which holds no probe) when its storage is made;
- skybox/day_lightflow.jpg: the default sky image of image-based lighting, the light-probe
  agent's generated default dome (512 x 64, sun at (1, 1, 1) / sqrt 3) saved as a JPEG with
  the zenith row first, so that the loader's row flip gives the generated rows back.

Ids other than the volume's fixed one are the first 16 bytes of SHA-256 of
"kelvane-data/" + the path below Data, so running the script again gives the same files.
Needs Pillow (python3-pil) for the JPEG; the PNG is encoded here.

Usage: python3 Sources/Studio/Kelvane/Tools/make_lighting_assets.py [Data]
"""
import hashlib
import math
import os
import struct
import sys
import zlib

from PIL import Image

LIGHT_PROBE_ID = "0cbd9cc7b5c0f0830c915f54339fe871"
SIZE = (64, 64, 32)


def asset_id(rel):
    return hashlib.sha256(("kelvane-data/" + rel).encode()).hexdigest()[:32]


def sidecar(rel, ident, kind):
    name = rel.rsplit("/", 1)[-1]
    return ('<?xml version="1.0" encoding="utf-8"?>\n<kelvane>\n'
            f"\t<file>{name}</file>\n\t<name>{name.split('.', 1)[0]}</name>\n"
            f"\t<id>{ident}</id>\n\t<type>{kind}</type>\n</kelvane>\n").encode()


def png_rgba(width, height, pixel):
    raw = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def default_dome():
    """Rows of the generated default sky dome, row 0 at the horizon."""
    c = (0.04, 0.4, 0.4, 5.0)
    e = (3.0, 7.0, 25.0)
    s = (0.57735026, 0.57735026, 0.57735026)

    def smooth(q):
        return q * q * q * (q * (q * 6.0 - 15.0) + 10.0)

    rows = []
    for y in range(64):
        t = y / 64.0
        a = t * math.pi / 2.0
        u = 1.0 - t
        row = []
        for x in range(512):
            p = x * 2.0 * math.pi / 512.0
            d = (math.sin(p) * math.cos(a), math.sin(a), math.cos(p) * math.cos(a))
            n = math.sqrt(sum(v * v for v in d))
            k = sum(d[i] / n * s[i] for i in range(3)) * 0.5 + 0.5
            f0, f1, f2 = (smooth(k ** e[i]) for i in range(3))
            v = (c[1] * f0 * u * u + 0.1 * c[0] + c[2] * f1 * u + c[3] * f2,
                 0.3 * c[1] * f0 * u * u + 0.2 * c[0] + 0.9 * c[2] * f1 * u + c[3] * f2,
                 0.1 * c[1] * f0 * u * u + c[0] + 0.1 * c[2] * f1 * u + 0.9 * c[3] * f2)
            row.append(tuple(max(0, min(255, int(min(max(x_, 0.0), 1.0) ** 0.45454544 * 255.0))) for x_ in v))
        rows.append(row)
    return rows


def main():
    root = os.path.join(sys.argv[1] if len(sys.argv) > 1 else "Data", "Textures")
    os.makedirs(os.path.join(root, "LightProbe"), exist_ok=True)
    os.makedirs(os.path.join(root, "skybox"), exist_ok=True)

    def write(rel, data, ident, kind):
        path = os.path.join(root, rel)
        with open(path, "wb") as f:
            f.write(data)
        with open(path + ".qva", "wb") as f:
            f.write(sidecar(rel, ident, kind))

    layer = "LightProbe/LightProbeLayer.png"
    write(layer, png_rgba(SIZE[0], SIZE[1], lambda x, y: (0, 0, 0, 0)), asset_id("Textures/" + layer), "Image")
    volume = ('<?xml version="1.0" encoding="utf-8"?>\n<kelvane type="LightProbeTexture">\n'
              "\t<usage>Dynamic</usage>\n"
              f"\t<image><id>{asset_id('Textures/' + layer)}</id><type>Image</type></image>\n"
              "\t<pixelFormat>RGBA8888</pixelFormat>\n"
              f"\t<dimensions><x>{SIZE[0]}</x><y>{SIZE[1]}</y><z>{SIZE[2]}</z></dimensions>\n"
              "</kelvane>\n").encode()
    write("LightProbe/LightProbeTexture.keLightProbeTexture", volume, LIGHT_PROBE_ID, "LightProbeTexture")

    rows = default_dome()
    sky = Image.new("RGB", (512, 64))
    sky.putdata([px for row in reversed(rows) for px in row])
    path = os.path.join(root, "skybox", "day_lightflow.jpg")
    sky.save(path, "JPEG", quality=95)
    with open(path + ".qva", "wb") as f:
        f.write(sidecar("skybox/day_lightflow.jpg", asset_id("Textures/skybox/day_lightflow.jpg"), "Image"))
    print(f"wrote the light-probe volume, its first layer and the default sky below {root}")


if __name__ == "__main__":
    main()
