#!/usr/bin/env bash
# Writes the sample plexa's own sound, Assets/Audio/Hello.ogg, which the HelloWindow's
# button plays: a 0.3 s chime, mono 880 Hz at 22050 Hz, with a 10 ms attack, a decay and a
# 20 ms release. Needs python3 and oggenc; its sidecar comes from make_sample_plexa.py.
# Usage: Sources/Core/Asset/Tools/make_sample_sound.sh [Data/Sdk/Plexa]
set -euo pipefail
plexa="${1:-Data/Sdk/Plexa}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp/hello.wav" <<'PY'
import math, struct, sys, wave
rate, seconds, freq = 22050, 0.3, 880.0
n = int(rate * seconds)
frames = bytearray()
for i in range(n):
    t = i / rate
    envelope = min(1.0, t / 0.01) * math.exp(-4.0 * t) * min(1.0, (n - i) / (0.02 * rate))
    frames += struct.pack("<h", int(16000 * envelope * math.sin(2 * math.pi * freq * t)))
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(rate)
    w.writeframes(bytes(frames))
PY
mkdir -p "$plexa/Assets/Audio"
oggenc -Q -q 2 -o "$plexa/Assets/Audio/Hello.ogg" "$tmp/hello.wav"
