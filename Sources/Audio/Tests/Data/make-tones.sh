#!/usr/bin/env bash
# Remakes the test tones (needs python3, oggenc and lame; not part of the build):
#   stereo-22050-2s.ogg  2 s, stereo at 22050 Hz: 440 Hz left, 880 Hz right
#   mono-44100-half.ogg  0.5 s, mono 440 Hz at 44100 Hz
#   mono-44100-half.mp3  the same tone as MP3
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp" <<'PY'
import math, struct, sys, wave
def tone(path, rate, seconds, freqs):
    with wave.open(path, "wb") as w:
        w.setnchannels(len(freqs)); w.setsampwidth(2); w.setframerate(rate)
        frames = bytearray()
        for i in range(int(rate * seconds)):
            for f in freqs:
                frames += struct.pack("<h", int(12000 * math.sin(2 * math.pi * f * i / rate)))
        w.writeframes(bytes(frames))
tone(sys.argv[1] + "/stereo.wav", 22050, 2.0, [440, 880])
tone(sys.argv[1] + "/mono.wav", 44100, 0.5, [440])
PY
oggenc -Q -q 0 -o stereo-22050-2s.ogg "$tmp/stereo.wav"
oggenc -Q -q 0 -o mono-44100-half.ogg "$tmp/mono.wav"
lame --quiet -b 64 "$tmp/mono.wav" mono-44100-half.mp3
