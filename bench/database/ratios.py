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
    # Besides the same name: our per-voxel fill against the peer's accessor per voxel.
    extra = {"BM_Ours_DenseFill/0": "BM_OpenVdb_DenseFill/2"}
    pairs = []
    for name in sorted(medians):
        if name.startswith("BM_Ours_"):
            pairs.append((name, name.replace("BM_Ours_", "BM_OpenVdb_", 1)))
            for ours_prefix, peer_name in extra.items():
                if name.startswith(ours_prefix + "/") or name == ours_prefix:
                    pairs.append((name, peer_name + name[len(ours_prefix):]))
    for name, peer_name in pairs:
        ours, unit = medians[name]
        peer = medians.get(peer_name)
        if peer is None or not peer[0]:
            continue
        what = "B/voxel" if "_Memory/" in name else unit
        label = name[8:] + ("" if peer_name.endswith(name[8:]) else " vs " + peer_name[11:])
        print(f"{label:<48} ours {ours:10.3f} peer {peer[0]:10.3f} {what:<8} ratio {ours / peer[0]:6.2f}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "/dev/stdin")
