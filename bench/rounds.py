#!/usr/bin/env python3
"""Runs every benchmark pair side by side, in rounds, and prints one line per pair.

A pair is <pair>/ours and <pair>/baseline in one bench/<name>_bench.cc program.
getOrders/<n> and SyncStock/<n> also have a Python peer (peer_get_orders.py,
peer_sync_stock.py): the same call as a user without the library writes it.

One round of a pair runs, in random order, (1) the program once with both sides
(one repetition each, in random order, each for at least BENCH_MIN_TIME s: the
mean time of a call) and (2) the Python peer for at least as long (the mean time
of its calls), against the same bench server. So the three sides of a pair see
the same load in every round. Per pair it prints the median time of each side
over the rounds and, for each ratio, the median of the per-round ratios with
their range (smallest to largest), then each native side's peak resident set in
a process of its own (/usr/bin/time -v).

Usage: rounds.py <bin-dir> <server-base-url>
Environment: BENCH_REPETITIONS (rounds, default 5), BENCH_MIN_TIME (s, default
0.5), BENCH_FILTER (regex on pair names), BENCH_PEERS=0 (no Python peers).
"""
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_get_orders  # noqa: E402
import peer_sync_stock  # noqa: E402

SCALE = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
STANDARD = {"family_index", "per_family_instance_index", "repetitions", "repetition_index",
            "threads", "iterations", "real_time", "cpu_time", "bytes_per_second",
            "items_per_second"}


def native_round(exe, pair, min_time):
    """Both sides once, in random order: (ours ms, baseline ms, counters of ours)."""
    out = subprocess.run(
        [exe, f"--benchmark_filter=^{re.escape(pair)}/(ours|baseline)$",
         "--benchmark_format=json", "--benchmark_repetitions=1",
         "--benchmark_enable_random_interleaving=true", f"--benchmark_min_time={min_time}"],
        check=True, capture_output=True, text=True)
    times, counters = {}, {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("error_occurred"):
            raise RuntimeError(f"{b['run_name']}: {b.get('error_message', '')}")
        if b.get("run_type") == "aggregate":
            continue
        side = b["run_name"].rsplit("/", 1)[1]
        times[side] = b["real_time"] * SCALE[b["time_unit"]]
        mine = {k: v for k, v in b.items() if k not in STANDARD and
                isinstance(v, (int, float)) and not isinstance(v, bool)}
        if side == "ours":
            counters.update(mine)
        else:  # what ours does not report itself (the document's size, say)
            for k, v in mine.items():
                if k != "call_peak_MB":
                    counters.setdefault(k, v)
    return times["ours"], times["baseline"], counters


class Peer:
    """One Python peer call, made ready (rows generated, one untimed call) once."""

    def __init__(self, pair, server):
        kind, size = pair.split("/")[:2]
        n = int(size)
        if kind == "getOrders":
            url = f"{server}n{n}/api/xml/download/M1?type=svchdll&mode=dll&comp=C1"

            def call():
                orders = peer_get_orders.get_orders(url)
                if len(orders) != n or len(orders[0]) != 10:
                    raise RuntimeError(f"peer_get_orders: got {len(orders)} records")
        else:
            url = f"{server}n{n}/api/xml/upload/M1"
            rows = peer_sync_stock.stock_rows(n)

            def call():
                if peer_sync_stock.sync_stock(url, rows) != 1:
                    raise RuntimeError("peer_sync_stock: the server did not get the document")
        self.call = call
        call()

    def round(self, min_time):
        """The mean time of one call (ms) over at least min_time seconds."""
        calls, start = 0, time.perf_counter()
        while True:
            self.call()
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_time:
                return elapsed * 1e3 / calls


def peak_mb(exe, name):
    with tempfile.NamedTemporaryFile() as t:
        subprocess.run(["/usr/bin/time", "-v", "-o", t.name, exe, f"--benchmark_filter=^{re.escape(name)}$",
                        "--benchmark_min_time=0.000001"], check=True, capture_output=True)
        for line in open(t.name):
            if "Maximum resident set size" in line:
                return int(line.split(":")[1]) / 1024
    return None


def spread(values):
    return "%.2f [%.2f-%.2f]" % (statistics.median(values), min(values), max(values))


def main():
    bin_dir, server = sys.argv[1], sys.argv[2]
    here = os.path.dirname(os.path.abspath(__file__))
    rounds = int(os.environ.get("BENCH_REPETITIONS", "5"))
    min_time = float(os.environ.get("BENCH_MIN_TIME", "0.5"))
    flt = re.compile(os.environ.get("BENCH_FILTER", "."))
    peers = os.environ.get("BENCH_PEERS", "1") != "0"
    have_time = os.access("/usr/bin/time", os.X_OK)
    programs = [os.path.join(bin_dir, f[:-3]) for f in sorted(os.listdir(here))
                if f.endswith("_bench.cc") and os.access(os.path.join(bin_dir, f[:-3]), os.X_OK)]
    if not programs:
        sys.exit(f"rounds: no *_bench programs in {bin_dir} (is Google Benchmark installed?)")
    print(f"load average at start: {' '.join(open('/proc/loadavg').read().split()[:3])} on "
          f"{os.cpu_count()} CPUs; {rounds} rounds, each side at least {min_time} s a round",
          flush=True)
    status = 0
    for exe in programs:
        names = subprocess.run([exe, "--benchmark_list_tests"], check=True, capture_output=True,
                               text=True).stdout.split()
        for name in names:
            if not name.endswith("/ours"):
                continue
            pair = name[:-len("/ours")]
            if not flt.search(pair):
                continue
            if pair + "/baseline" not in names:
                print(f"{pair}: no {pair}/baseline to compare with")
                status = 1
                continue
            try:
                peer = Peer(pair, server) if peers and re.match(r"(getOrders|SyncStock)/\d+$", pair) else None
                ours, base, py, r_base, r_py = [], [], [], [], []
                counters = {}
                for _ in range(rounds):
                    steps = ["native", "peer"] if peer else ["native"]
                    random.shuffle(steps)
                    for step in steps:
                        if step == "native":
                            o, b, counters = native_round(exe, pair, min_time)
                            ours.append(o)
                            base.append(b)
                        else:
                            py.append(peer.round(min_time))
                    r_base.append(ours[-1] / base[-1])
                    if peer:
                        r_py.append(py[-1] / ours[-1])
                line = (f"{pair}: ours {statistics.median(ours):.1f} ms, baseline "
                        f"{statistics.median(base):.1f} ms, ours/baseline {spread(r_base)}")
                if peer:
                    line += (f"; python {statistics.median(py):.1f} ms, python/ours "
                             f"{spread(r_py)}")
                if have_time:
                    po, pb = peak_mb(exe, pair + "/ours"), peak_mb(exe, pair + "/baseline")
                    line += f"; peak memory: ours {po:.0f} MB, baseline {pb:.0f} MB"
                    doc = counters.get("doc_MB")
                    if doc:
                        line += f", above baseline {po - pb:.0f} MB = {(po - pb) / doc:.1f} x the document"
                extra = " ".join("%s=%.6g" % kv for kv in sorted(counters.items()))
                print(line + (f" [{extra}]" if extra else ""), flush=True)
            except (subprocess.CalledProcessError, RuntimeError) as e:
                detail = e.stderr if isinstance(e, subprocess.CalledProcessError) else str(e)
                print(f"{pair}: failed: {detail}", flush=True)
                status = 1
    print(f"load average at end: {' '.join(open('/proc/loadavg').read().split()[:3])}")
    return status


if __name__ == "__main__":
    sys.exit(main())
