#!/usr/bin/env bash
# Remakes the test tones (needs python3, oggenc and lame; not part of the build):
#   stereo-22050-2s.ogg  2 s, stereo at 22050 Hz: 440 Hz left, 880 Hz right
#   mono-44100-half.ogg  0.5 s, mono 440 Hz at 44100 Hz
#   mono-44100-half.mp3  the same tone as MP3
#   stereo-44100-11s.ogg 11 s, stereo at 44100 Hz: 440 Hz left, 880 Hz right (music)
#   mono-44100-1s.ogg    1 s, mono 440 Hz at 44100 Hz: shorter than the stream ring
#   mono-22050-6s.ogg    6 s, mono 440 Hz at 22050 Hz: long enough to refill the ring
#   three-44100-half.ogg 0.5 s, three channels at 44100 Hz
#   mono-22050-60s.ogg   60 s, mono 440 Hz at 22050 Hz (benchmark)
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
tone(sys.argv[1] + "/stereo11.wav", 44100, 11.0, [440, 880])
tone(sys.argv[1] + "/mono1.wav", 44100, 1.0, [440])
tone(sys.argv[1] + "/mono6.wav", 22050, 6.0, [440])
tone(sys.argv[1] + "/three.wav", 44100, 0.5, [440, 660, 880])
tone(sys.argv[1] + "/mono60.wav", 22050, 60.0, [440])
PY
oggenc -Q -q 0 -o stereo-22050-2s.ogg "$tmp/stereo.wav"
oggenc -Q -q 0 -o mono-44100-half.ogg "$tmp/mono.wav"
oggenc -Q -q 0 -o stereo-44100-11s.ogg "$tmp/stereo11.wav"
oggenc -Q -q 0 -o mono-44100-1s.ogg "$tmp/mono1.wav"
oggenc -Q -q 0 -o mono-22050-6s.ogg "$tmp/mono6.wav"
oggenc -Q -q 0 -o three-44100-half.ogg "$tmp/three.wav"
oggenc -Q -q -1 -o mono-22050-60s.ogg "$tmp/mono60.wav"
lame --quiet -b 64 "$tmp/mono.wav" mono-44100-half.mp3
