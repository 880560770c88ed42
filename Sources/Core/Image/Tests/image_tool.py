#!/usr/bin/python3
# Independent encoder and decoder for the image round-trip tests (Pillow).
#   encode RAW W H MODE OUT [lossless|quality=N]   raw pixels, top row first, to a file
#   decode IN RAW                                   a file to raw pixels; RAW.info holds "W H MODE"
# MODE is a Pillow mode: RGB, RGBA, L, LA, I;16, 1.
import sys
from PIL import Image


def encode(raw, w, h, mode, out, opts):
    data = open(raw, "rb").read()
    if mode == "1":
        img = Image.frombytes("L", (w, h), data).convert("1", dither=Image.Dither.NONE)
    else:
        img = Image.frombytes(mode, (w, h), data)
    kw = {}
    for o in opts:
        if o == "lossless":
            kw["lossless"] = True
        elif o.startswith("quality="):
            kw["quality"] = int(o.split("=")[1])
        elif o == "rle":
            kw["compression"] = "tga_rle"
    img.save(out, **kw)


def decode(path, raw):
    img = Image.open(path)
    img.load()
    if img.mode not in ("RGB", "RGBA", "L"):
        img = img.convert("RGBA" if "A" in img.mode else "RGB")
    open(raw, "wb").write(img.tobytes())
    open(raw + ".info", "w").write("%d %d %s\n" % (img.size[0], img.size[1], img.mode))


if __name__ == "__main__":
    if sys.argv[1] == "encode":
        encode(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6], sys.argv[7:])
    else:
        decode(sys.argv[2], sys.argv[3])
