#!/usr/bin/env python3
"""Data-plane benchmarks of two builds side by side in one run (needs root for the tunnels).

Runs bench/tunnel_throughput_bench and bench/wg_engine_bench of an old and a new build in turns
(old, new, old, new...) so that both see the same machine load, and prints each build's figures
and the new/old ratios.
Usage: python3 bench/before_after.py <old build dir> <new build dir> [rounds, default 2]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile


def run_json(binary, *args):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([binary, "--benchmark_format=json", f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json", *args],
                       check=True, stdout=subprocess.DEVNULL)
        return json.load(open(out.name))["benchmarks"]


def tunnel(build):
    rows = {}
    for b in run_json(os.path.join(build, "bench", "tunnel_throughput_bench")):
        if b.get("error_occurred"):
            sys.exit("tunnel_throughput: " + b.get("error_message", "failed"))
        pair, what = b["label"].split("/")
        rows[(pair, what)] = b.get("Gbit/s", b.get("rtt_ms"))
    return rows


def engine(build):
    rows = {}
    for b in run_json(os.path.join(build, "bench", "wg_engine_bench"), "--benchmark_min_time=0.3"):
        if b.get("run_type", "iteration") == "iteration":
            rows[b["name"]] = b["real_time"]
    return rows


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    builds = {"old": sys.argv[1], "new": sys.argv[2]}
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    tun = {k: [] for k in builds}
    eng = {k: [] for k in builds}
    for r in range(rounds):
        for k, d in builds.items():
            print(f"round {r + 1}/{rounds}: {k} ({d})", file=sys.stderr, flush=True)
            tun[k].append(tunnel(d))
            eng[k].append(engine(d))

    whats = ("tcp1", "tcp4", "ping")

    def median(runs, key):
        return statistics.median(run[key] for run in runs)

    print("tunnel figures (median of rounds; ping in ms, others Gbit/s)")
    print(f"{'build':<6}{'pair':<12}" + "".join(f"{w:>10}" for w in whats))
    for k in builds:
        for pair in ("go_go", "ours_go", "ours_ours"):
            print(f"{k:<6}{pair:<12}" + "".join(f"{median(tun[k], (pair, w)):>10.3f}" for w in whats))
    print()
    print("ratio to go_go in the same run (median of rounds; ping: lower is better), and new/old of that ratio")
    print(f"{'pair':<12}{'':<6}" + "".join(f"{w:>10}" for w in whats))
    for pair in ("ours_go", "ours_ours"):
        ratio = {}
        for k in builds:
            # A round whose reference figure failed (0) does not count.
            ratio[k] = [statistics.median([run[(pair, w)] / run[("go_go", w)] for run in tun[k] if run[("go_go", w)]]
                                          or [float("nan")]) for w in whats]
            print(f"{pair:<12}{k:<6}" + "".join(f"{x:>10.2f}" for x in ratio[k]))
        print(f"{pair:<12}{'n/o':<6}" + "".join(f"{n / o if o else float('nan'):>10.2f}"
                                                for n, o in zip(ratio["new"], ratio["old"])))
    print()
    print("engine (ns per operation, median of rounds; new/old below 1 is faster)")
    print(f"{'benchmark':<40}{'old':>12}{'new':>12}{'new/old':>10}")
    for name in eng["old"][0]:
        if name not in eng["new"][0]:
            continue
        o, n = median(eng["old"], name), median(eng["new"], name)
        print(f"{name:<40}{o:>12.1f}{n:>12.1f}{n / o:>10.2f}")


if __name__ == "__main__":
    main()
