#!/usr/bin/env python3
"""One benchmark program of two builds side by side: what a change did to a figure.

Each round runs the matching benchmarks of the old build's program and of the
new build's, in random order, each for at least BENCH_MIN_TIME seconds, so both
see the same load; per benchmark it prints the median time of each side over the
rounds, new/old as the median of the per-round ratios with their range, and the
median of each counter ending in _MB (peaks, sizes) of each side.

Usage: against.py <old program> <new program> <benchmark regex> [rounds]
  e.g. against.py old/build-bench/bin/bridge_bench build-bench/bin/bridge_bench \\
           '^getOrders/100000/ours$' 5
The end-to-end programs need the bench server: run them from run_benchmarks.sh's
environment (ORLIVEX_BENCH_SERVER, ORLIVEX_BENCH_SIZES), or start bench_server.
"""
import json
import os
import random
import statistics
import subprocess
import sys


def run(exe, pattern, min_time):
    out = subprocess.run([exe, f"--benchmark_filter={pattern}", "--benchmark_format=json",
                          f"--benchmark_min_time={min_time}"],
                         check=True, capture_output=True, text=True)
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("error_occurred"):
            raise RuntimeError(f"{b['name']}: {b.get('error_message', '')}")
        if b.get("run_type") != "aggregate":
            yield b


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    old, new, pattern = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    min_time = os.environ.get("BENCH_MIN_TIME", "1")
    results = {}
    for _ in range(rounds):
        sides = [("old", old), ("new", new)]
        random.shuffle(sides)
        for side, exe in sides:
            for b in run(exe, pattern, min_time):
                r = results.setdefault(b["name"], {"old": [], "new": [], "counters": {}})
                r[side].append(b["real_time"])
                for k, v in b.items():
                    if k.endswith("_MB"):
                        r["counters"].setdefault(k, {"old": [], "new": []})[side].append(v)
    load = os.getloadavg()
    print(f"load average at the end: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} CPUs; "
          f"{rounds} rounds")
    for name, r in results.items():
        ratios = [n / o for n, o in zip(r["new"], r["old"])]
        line = (f"{name}: old {statistics.median(r['old']):.1f} ms, new {statistics.median(r['new']):.1f} ms, "
                f"new/old {statistics.median(ratios):.2f} [{min(ratios):.2f}-{max(ratios):.2f}]")
        for k, v in r["counters"].items():
            if v["old"] and v["new"]:
                line += f"; {k} old {statistics.median(v['old']):.1f}, new {statistics.median(v['new']):.1f}"
        print(line)


if __name__ == "__main__":
    main()
