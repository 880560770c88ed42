#!/usr/bin/env python3
"""Writes the sample plexa that ships in Data/Sdk/Plexa: three small images, a server and
a client Lua script, a script component's file, and a sidecar beside each file (also
beside the scene and prefab the engine writes) in the form the asset layer writes
(also beside the sample voxel volume, which its own generator writes, and beside the
system scripts in Data/ScriptSys).

Standard library only: the PNG files are encoded here (zlib + CRC), so no image library is
needed. Ids are fixed (the first 16 bytes of SHA-256 of "kelvane-sample/" + the relative
path) so that running the script again gives the same files; the editor tools prefab keeps
the id the server looks it up by.

Editor/Editor Tools.kePrefab is the editor tools object: one saved, active object named
"Editor Tools" with no components or children, which the server places first under the
scene's root at every plexa load so that editing tools have a fixed home in the scene. The test
AssetPlexaTests.SamplePlexaLoads checks that every sidecar equals what the asset layer's
own writer produces for it.

Usage: python3 Sources/Core/Asset/Tools/make_sample_plexa.py [Data/Sdk/Plexa]
"""
import hashlib
import os
import struct
import sys
import zlib

FILES = {}


def png(width, height, pixel):
    raw = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)  # 8-bit RGB
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


FILES["Assets/Images/Grass.png"] = png(16, 16, lambda x, y: (40, 140 + ((x + y) % 2) * 40, 50))
FILES["Assets/Images/Stone.png"] = png(16, 16, lambda x, y: (120 + (x * 7 + y * 3) % 40,) * 3)
FILES["Assets/Images/Sky.png"] = png(4, 32, lambda x, y: (90 + y * 4, 150 + y * 3, 255))
FILES["Scripts/Server/ServerMain.lua"] = b"""-- Sample plexa: the server side's script.
Log("Sample plexa: server script loaded")

local Server = {}

function Server.Greeting()
  return "Welcome to the sample plexa"
end

return Server
"""
FILES["Scripts/Client/ClientMain.lua"] = b"""-- Sample plexa: the client side's script.
Log("Sample plexa: client script loaded")

local Client = {}

function Client.Title()
  return "Sample plexa"
end

return Client
"""

# A script component's file: every lifecycle callback logs its name, and two variables
# are declared for the inspector (with a tooltip each).
FILES["Scripts/Components/Spinner.lua"] = b"""-- Sample plexa: a script component that logs its lifecycle and spins its object.
local Spinner = {}

Spinner.speed = 45.0
Spinner.label = "spinner"
Spinner._serialize = { "speed", "label" }
Spinner._tooltip = { speed = "Degrees per second", label = "Shown in the log lines" }

local function say(self, what)
  Log(self.label .. ": " .. what)
end

function Spinner:EditorAttach() say(self, "EditorAttach") end
function Spinner:Attach() say(self, "Attach") end
function Spinner:EditorStart() say(self, "EditorStart") end
function Spinner:Start() say(self, "Start") end
function Spinner:EditorOnActivate() say(self, "EditorOnActivate") end
function Spinner:OnActivate() say(self, "OnActivate") end
function Spinner:EditorFixedUpdate(dt) say(self, "EditorFixedUpdate") end
function Spinner:FixedUpdate(dt) say(self, "FixedUpdate") end
function Spinner:EditorUpdate(dt) say(self, "EditorUpdate") end
function Spinner:Update(dt)
  say(self, "Update")
  self.angle = (self.angle or 0) + self.speed * dt
end
function Spinner:EditorLateUpdate(dt) say(self, "EditorLateUpdate") end
function Spinner:LateUpdate(dt) say(self, "LateUpdate") end
function Spinner:EditorOnDeactivate() say(self, "EditorOnDeactivate") end
function Spinner:OnDeactivate() say(self, "OnDeactivate") end
function Spinner:EditorDetach() say(self, "EditorDetach") end
function Spinner:Detach() say(self, "Detach") end

return Spinner
"""

TYPES = {"png": "Image", "lua": "LuaFile", "km": "VoxelFile", "kevv": "VoxelFile", "keScene": "Scene",
         "kePrefab": "Prefab"}
# Assets written by other tools; this script writes only their sidecars.
# Voxels/Terrain.km: ke_make_sample_volume (Sources/Database/Private/ImportExport/Tools).
# Voxels/Terrain.kevv: ke_make_sample_kevv (Sources/kmRendScene/Tools).
# Scenes/InitScene.keScene and Prefabs/Spinner.kePrefab: the engine's own writer
# (ke_scene_tests --gtest_filter=SampleSceneTest.* with KE_WRITE_SAMPLE_SCENE=<folder>).
# Editor/Editor Tools.kePrefab: the server's prefab writer (ke_studio_server_tests
# --gtest_filter=*ShippedEditorTools* with KE_WRITE_SAMPLE_PREFAB=<plexa folder>).
SIDECARS_ONLY = ["Voxels/Terrain.km", "Voxels/Terrain.kevv", "Scenes/InitScene.keScene", "Prefabs/Spinner.kePrefab",
                 "Editor/Editor Tools.kePrefab"]
# Ids the program knows by value.
FIXED_IDS = {"Editor/Editor Tools.kePrefab": "7810e8b97b852e4bd0b6a004d23dcc69"}
# The system scripts of the app data folder ("../../ScriptSys" from the plexa), kept by hand; only their
# sidecars are written here.
SYSTEM_SIDECARS = ["ScriptSys/errorHandler.lua", "ScriptSys/bootstrap.lua"]


def sidecar(rel):
    name = rel.rsplit("/", 1)[-1]
    asset_id = FIXED_IDS.get(rel) or hashlib.sha256(("kelvane-sample/" + rel).encode()).hexdigest()[:32]
    return ('<?xml version="1.0" encoding="utf-8"?>\n<kelvane>\n'
            f"\t<file>{name}</file>\n\t<name>{name.split('.', 1)[0]}</name>\n"
            f"\t<id>{asset_id}</id>\n\t<type>{TYPES[rel.rsplit('.', 1)[-1]]}</type>\n</kelvane>\n").encode()


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "Data/Sdk/Plexa"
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
    print(f"wrote {len(FILES)} assets with sidecars below {root}")


if __name__ == "__main__":
    main()
