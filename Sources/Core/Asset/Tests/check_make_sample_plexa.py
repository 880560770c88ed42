#!/usr/bin/env python3
"""The sample plexa's writer as a user meets it: on a fresh folder it names the files it
needs and writes nothing (no traceback), --help prints its usage, and on a copy of the
shipped plexa it writes the shipped files again, byte for byte.

Usage: check_make_sample_plexa.py <make_sample_plexa.py> <Data/Sdk/Plexa>
"""
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile


def run(script, *args):
    return subprocess.run([sys.executable, script, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def main():
    script, shipped = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        fresh = os.path.join(work, "fresh")
        os.mkdir(fresh)
        r = run(script, fresh)
        if r.returncode != 1 or "Traceback" in r.stderr or "Assets/Audio/Hello.ogg" not in r.stderr:
            raise SystemExit(f"fresh folder: exit {r.returncode}, stderr {r.stderr!r}")
        if os.listdir(fresh):
            raise SystemExit(f"fresh folder: wrote {os.listdir(fresh)}")
        for args, code in ((["--help"], 0), (["a", "b"], 2), ([os.path.join(work, "none")], 2)):
            r = run(script, *args)
            if r.returncode != code or "usage:" not in r.stdout + r.stderr or "Traceback" in r.stderr:
                raise SystemExit(f"{args}: exit {r.returncode}, {r.stdout!r} {r.stderr!r}")
        copy = os.path.join(work, "Plexa")
        shutil.copytree(shipped, copy)
        r = run(script, copy)
        if r.returncode != 0:
            raise SystemExit(f"copy of the sample: exit {r.returncode}, {r.stderr!r}")
        cmp = filecmp.dircmp(copy, shipped)
        stack = [cmp]
        while stack:
            c = stack.pop()
            if c.left_only or c.right_only or c.diff_files:
                raise SystemExit(f"{c.left}: added {c.left_only}, lost {c.right_only}, changed {c.diff_files}")
            stack.extend(c.subdirs.values())
    print("fresh folder refused with the missing files, usage, sample rewritten unchanged")


if __name__ == "__main__":
    main()
