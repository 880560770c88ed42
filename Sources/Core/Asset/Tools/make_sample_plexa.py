#!/usr/bin/env python3
"""Writes the sample plexa that ships in Data/Sdk/Plexa: four small images, the smoke's texture, and a sidecar
in the form the asset layer writes beside each of them and beside the files kept elsewhere:
the plexa's Lua scripts (kept by hand), the scene and prefabs the engine writes, the sample
voxel volume (its own generators) and the system scripts in Data/ScriptSys.

Standard library only: the PNG files are encoded here (zlib + CRC), so no image library is
needed. Ids are fixed (the first 16 bytes of SHA-256 of "kelvane-sample/" + the relative
path) so that running the script again gives the same files; the editor tools prefab keeps
the id the server looks it up by, the window scripts the ids they were made with.

Editor/Editor Tools.kePrefab is the editor tools object: one saved, active object named
"Editor Tools" with no components or children, which the server places first under the
scene's root at every plexa load so that editing tools have a fixed home in the scene. The test
AssetPlexaTests.SamplePlexaLoads checks that every sidecar equals what the asset layer's
own writer produces for it.

Usage: python3 Sources/Core/Asset/Tools/make_sample_plexa.py [Data/Sdk/Plexa]  (--help for more)
"""
import hashlib
import math
import os
import struct
import sys
import zlib

FILES = {}


def png(width, height, pixel, alpha=False):
    raw = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)  # 8-bit RGBA or RGB
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


FILES["Assets/Images/Grass.png"] = png(16, 16, lambda x, y: (40, 140 + ((x + y) % 2) * 40, 50))
FILES["Assets/Images/Stone.png"] = png(16, 16, lambda x, y: (120 + (x * 7 + y * 3) % 40,) * 3)
FILES["Assets/Images/Sky.png"] = png(4, 32, lambda x, y: (90 + y * 4, 150 + y * 3, 255))


def smoke(x, y, size=64):
    """A soft white puff: a few overlapping discs, their alpha falling off to clear corners, so
    that the Smoke's billboards show no edge."""
    blobs = ((0.5, 0.5, 0.42), (0.38, 0.44, 0.24), (0.62, 0.42, 0.22), (0.44, 0.62, 0.26), (0.6, 0.6, 0.2))
    u, v = (x + 0.5) / size, (y + 0.5) / size
    a = 0.0
    for cx, cy, r in blobs:
        d = math.hypot(u - cx, v - cy) / r
        if d < 1.0:
            a = max(a, (1.0 - d * d) ** 2)
    a *= max(0.0, 1.0 - math.hypot(u - 0.5, v - 0.5) / 0.5) ** 0.5
    return (255, 255, 255, int(round(255 * min(1.0, a))))


FILES["Assets/Images/Smoke.png"] = png(64, 64, smoke, alpha=True)
TYPES = {"png": "Image", "lua": "LuaFile", "km": "VoxelFile", "kevv": "VoxelFile", "keScene": "Scene",
         "kePrefab": "Prefab", "keTexture": "Texture", "ogg": "AudioFile"}
# Assets written by other tools; this script writes only their sidecars.
# Voxels/Terrain.km: ke_make_sample_volume (Sources/Database/Private/ImportExport/Tools).
# Voxels/Terrain.kevv: ke_make_sample_kevv (Sources/kmRendScene/Tools).
# Scenes/InitScene.keScene and Prefabs/Spinner.kePrefab: the engine's own writer
# (ke_scene_tests --gtest_filter=SampleSceneTest.* with KE_WRITE_SAMPLE_SCENE=<folder>).
# Editor/Editor Tools.kePrefab: the server's prefab writer (ke_studio_server_tests
# --gtest_filter=*ShippedEditorTools* with KE_WRITE_SAMPLE_PREFAB=<plexa folder>).
# Assets/Audio/Hello.ogg: make_sample_sound.sh beside this script (it needs oggenc).
# The plexa's Lua scripts are kept by hand (they grow with what the sample shows).
SIDECARS_ONLY = ["Assets/Audio/Hello.ogg", "Voxels/Terrain.km", "Voxels/Terrain.kevv", "Scenes/InitScene.keScene", "Prefabs/Spinner.kePrefab",
                 "Editor/Editor Tools.kePrefab", "Scripts/Server/ServerMain.lua", "Scripts/Client/ClientMain.lua",
                 "Scripts/Components/Spinner.lua", "Scripts/Client/UI/HelloWindow.lua", "Scripts/Client/UI/Widgets.lua"]
# Client window scripts and the window each declares.
UI_WINDOWS = {"Scripts/Client/UI/HelloWindow.lua": "HelloWindow", "Scripts/Client/UI/Widgets.lua": "Widgets"}
# Ids the program knows by value.
FIXED_IDS = {"Editor/Editor Tools.kePrefab": "7810e8b97b852e4bd0b6a004d23dcc69",
             "Scripts/Client/UI/HelloWindow.lua": "e46991d6ce9e8fe5a3ed8fd9e740d71c",
             "Scripts/Client/UI/Widgets.lua": "3c44fb4ff43da35eeadce363e3a562b3"}
# The system scripts of the app data folder ("../../ScriptSys" from the plexa), kept by hand; only their
# sidecars are written here.
SYSTEM_SIDECARS = ["ScriptSys/errorHandler.lua", "ScriptSys/bootstrap.lua"]


def asset_id(rel):
    return FIXED_IDS.get(rel) or hashlib.sha256(("kelvane-sample/" + rel).encode()).hexdigest()[:32]


def texture(image_rel):
    """The Texture asset that draws an image, in the form the asset layer writes for it."""
    return ('<?xml version="1.0" encoding="utf-8"?>\n<kelvane type="Texture">\n'
            "\t<sampler><id>c08029ec70ec16fd32fea1e427b6f7d0</id><type>Sampler</type></sampler>\n"
            f"\t<image><id>{asset_id(image_rel)}</id><type>Image</type></image>\n"
            "\t<usage>Static</usage>\n</kelvane>\n").encode()


# The Smoke's billboards draw the puff through its Texture.
FILES["Assets/Images/Smoke.png.keTexture"] = texture("Assets/Images/Smoke.png")


def sidecar(rel):
    name = rel.rsplit("/", 1)[-1]
    windows = f"\t<UIWindows>\n\t\t<Window>{UI_WINDOWS[rel]}</Window>\n\t</UIWindows>\n" if rel in UI_WINDOWS else ""
    return ('<?xml version="1.0" encoding="utf-8"?>\n<kelvane>\n'
            f"\t<file>{name}</file>\n\t<name>{name.split('.', 1)[0]}</name>\n"
            f"\t<id>{asset_id(rel)}</id>\n\t<type>{TYPES[rel.rsplit('.', 1)[-1]]}</type>\n{windows}</kelvane>\n").encode()


# Which tool makes each file this script only writes the sidecar of.
MADE_BY = {"Assets/Audio/Hello.ogg": "make_sample_sound.sh beside this script",
           "Voxels/Terrain.km": "ke_make_sample_volume",
           "Voxels/Terrain.kevv": "ke_make_sample_kevv",
           "Scenes/InitScene.keScene": "ke_scene_tests with KE_WRITE_SAMPLE_SCENE",
           "Prefabs/Spinner.kePrefab": "ke_scene_tests with KE_WRITE_SAMPLE_SCENE",
           "Editor/Editor Tools.kePrefab": "ke_studio_server_tests with KE_WRITE_SAMPLE_PREFAB"}
USAGE = """usage: make_sample_plexa.py [plexa folder]   (default Data/Sdk/Plexa)

Writes the sample plexa's images and the sidecars of its assets. The folder must already
hold the files other tools make and the plexa's Lua scripts (a copy of Data/Sdk/Plexa does)."""


def main(argv):
    if any(a in ("-h", "--help") for a in argv):
        print(USAGE)
        return 0
    if len(argv) > 1 or any(a.startswith("-") for a in argv):
        print(USAGE, file=sys.stderr)
        return 2
    root = argv[0] if argv else "Data/Sdk/Plexa"
    if not os.path.isdir(root):
        print(f"make_sample_plexa.py: {root} is not a folder\n\n{USAGE}", file=sys.stderr)
        return 2
    # Everything is checked before anything is written: a sidecar without its file would be
    # a broken asset of the plexa.
    missing = [rel for rel in SIDECARS_ONLY if not os.path.isfile(os.path.join(root, rel))]
    if missing:
        lines = "\n".join(f"  {rel}  ({MADE_BY.get(rel, 'kept by hand: copy it from Data/Sdk/Plexa')})"
                          for rel in missing)
        print(f"make_sample_plexa.py: {root} lacks files whose sidecars this script writes; nothing was written:\n"
              f"{lines}", file=sys.stderr)
        return 1
    try:
        for rel, data in FILES.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            with open(path + ".qva", "wb") as f:
                f.write(sidecar(rel))
        for rel in SIDECARS_ONLY:
            with open(os.path.join(root, rel) + ".qva", "wb") as f:
                f.write(sidecar(rel))
        for rel in SYSTEM_SIDECARS:
            path = os.path.join(root, "..", "..", rel)
            if os.path.exists(path):
                with open(path + ".qva", "wb") as f:
                    f.write(sidecar(rel))
    except OSError as e:
        print(f"make_sample_plexa.py: cannot write {e.filename}: {e.strerror}", file=sys.stderr)
        return 1
    print(f"wrote {len(FILES)} assets with sidecars below {root}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
