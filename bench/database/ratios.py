#!/usr/bin/env python3
"""Project / peer ratios from a Google Benchmark JSON file of bench_database.

Pairs BM_Ours_<name>/<args> with BM_OpenVdb_<name>/<args> on the median of
the repetitions (real time; for the Memory benchmarks the heap bytes per
voxel) and prints one line per pair; more than 1 means the project is slower
or larger.
"""
import json
import sys


def main(path):
    with open(path) as f:
        data = json.load(f)
    medians = {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") != "median":
                continue
        elif any(x.get("run_name") == name and x.get("run_type") == "aggregate" for x in data["benchmarks"]):
            continue
        if b.get("error_occurred"):
            print(f"{name}: {b.get('error_message')}")
            continue
        value = b.get("heap_bytes_per_voxel") if "_Memory/" in name else b["real_time"]
        medians[name] = (value, b.get("time_unit", ""))
    for name, (ours, unit) in sorted(medians.items()):
        if not name.startswith("BM_Ours_"):
            continue
        peer = medians.get(name.replace("BM_Ours_", "BM_OpenVdb_", 1))
        if peer is None or not peer[0]:
            continue
        what = "B/voxel" if "_Memory/" in name else unit
        print(f"{name[8:]:<28} ours {ours:10.3f} peer {peer[0]:10.3f} {what:<8} ratio {ours / peer[0]:6.2f}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "/dev/stdin")
