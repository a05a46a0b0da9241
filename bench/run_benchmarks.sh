#!/usr/bin/env bash
# Runs every benchmark pair of the build and prints one line per pair:
#   <pair>: ours X ms, baseline Y ms, ratio R, peak memory: ours A MB, baseline B MB, ...
# then, for getOrders and SyncStock, the same calls written in Python (bench/peer_*.py):
#   <pair> (python peer): ours X ms, baseline Y ms, ratio R
#
# A pair is two benchmarks named <pair>/ours and <pair>/baseline in one <name>_bench
# program (bench/<name>_bench.cc). Times: both sides of a pair run in one process,
# their repetitions interleaved in random order, so that both see the same load;
# X and Y are the medians of the repetitions. Peak memory: each side once more in a
# process of its own under /usr/bin/time -v (maximum resident set of the process).
# The bench server (bench_server) runs in a process of its own for the whole run.
#
# Usage: bench/run_benchmarks.sh <build-dir>
# Environment:
#   BENCH_REPETITIONS  repetitions per side (default 5)
#   BENCH_MIN_TIME     seconds per repetition (default 0.5; at least one call)
#   BENCH_FILTER       extended regex on pair names (default: all)
#   BENCH_PYTHON       the interpreter of the Python peers (default /usr/bin/python3,
#                      which has python3-lxml); BENCH_PEERS=0 skips them
set -euo pipefail

build=${1:?usage: run_benchmarks.sh <build-dir>}
bin=$build/bin
here=$(cd "$(dirname "$0")" && pwd)
reps=${BENCH_REPETITIONS:-5}
min_time=${BENCH_MIN_TIME:-0.5}
filter=${BENCH_FILTER:-.}
python=${BENCH_PYTHON:-/usr/bin/python3}

# The programs of this source tree (a stale binary of a removed source is not run).
programs=()
for src in "$here"/*_bench.cc; do
    exe=$bin/$(basename "$src" .cc)
    [[ -x $exe ]] && programs+=("$exe")
done
if [[ ${#programs[@]} -eq 0 ]]; then
    echo "run_benchmarks: no *_bench programs in $bin (is Google Benchmark installed?)" >&2
    exit 1
fi
have_time=0
[[ -x /usr/bin/time ]] && have_time=1
tmp=$(mktemp -d)

# The bench server, fed by a pipe: it stops when the pipe closes.
server_pid=
if [[ -x $bin/bench_server ]]; then
    coproc SERVER { exec "$bin/bench_server"; }
    server_pid=$SERVER_PID
    read -r port <&"${SERVER[0]}"
    export ORLIVEX_BENCH_SERVER="http://127.0.0.1:$port/"
fi
cleanup() {
    if [[ -n $server_pid ]]; then
        eval "exec ${SERVER[1]}>&-" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs;" \
    "$reps repetitions of at least ${min_time} s per side"
status=0
declare -A ours_median

# median <exe> <pair>: sets ours_ms, base_ms and counters from one process running both sides.
median() {
    local exe=$1 pair=$2
    if ! "$exe" "--benchmark_filter=^${pair}/(ours|baseline)\$" --benchmark_format=json \
        "--benchmark_repetitions=$reps" --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true "--benchmark_min_time=$min_time" \
        >"$tmp/out" 2>"$tmp/err"; then
        cat "$tmp/err" >&2
        return 1
    fi
    # The medians of both sides (in ms) and the user counters of ours, tab-separated.
    local row
    row=$("$python" - "$tmp/out" "$pair" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
pair = sys.argv[2]
standard = {"family_index", "per_family_instance_index", "repetitions", "repetition_index",
            "threads", "iterations", "real_time", "cpu_time", "bytes_per_second",
            "items_per_second"}
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
ours = base = None
counters = []
for b in report["benchmarks"]:
    if b.get("error_occurred"):
        print("error\t" + b.get("error_message", ""))
        sys.exit()
    if b.get("aggregate_name") != "median":
        continue
    ms = b["real_time"] * scale[b["time_unit"]]
    if b["run_name"] == pair + "/ours":
        ours = ms
        counters = ["%s=%.6g" % (k, v) for k, v in b.items()
                    if isinstance(v, (int, float)) and not isinstance(v, bool) and k not in standard]
    elif b["run_name"] == pair + "/baseline":
        base = ms
if ours is not None and base is not None:
    print("%.3f\t%.3f\t%s" % (ours, base, " ".join(counters)))
PY
)
    if [[ -z $row || $row == error* ]]; then
        echo "$pair: ${row#error	}" >&2
        return 1
    fi
    IFS=$'\t' read -r ours_ms base_ms counters <<<"$row"
    counters=${counters# }
}

# peak <exe> <name>: sets peak_mb, the maximum resident set of one process running <name> once.
peak() {
    local exe=$1 name=$2
    peak_mb=n/a
    [[ $have_time -eq 1 ]] || return 0
    /usr/bin/time -v -o "$tmp/time" "$exe" "--benchmark_filter=^${name}\$" \
        --benchmark_min_time=0.000001 >/dev/null 2>"$tmp/err" || { cat "$tmp/err" >&2; return 1; }
    peak_mb=$(awk -F': ' '/Maximum resident set size/ {printf "%.0f", $2 / 1024}' "$tmp/time")
}

for exe in "${programs[@]}"; do
    mapfile -t names < <("$exe" --benchmark_list_tests)
    for n in "${names[@]}"; do
        [[ $n == */ours ]] || continue
        pair=${n%/ours}
        [[ $pair =~ $filter ]] || continue
        if ! printf '%s\n' "${names[@]}" | grep -qxF "$pair/baseline"; then
            echo "$pair: no $pair/baseline to compare with"
            status=1
            continue
        fi
        if ! median "$exe" "$pair"; then echo "$pair: failed"; status=1; continue; fi
        ours_median[$pair]=$ours_ms
        ratio=$(awk -v a="$ours_ms" -v b="$base_ms" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
        memory="peak memory: n/a"
        if peak "$exe" "$pair/ours"; then
            ours_peak=$peak_mb
            if peak "$exe" "$pair/baseline"; then
                memory="peak memory: ours $ours_peak MB, baseline $peak_mb MB"
                doc=$(sed -n 's/.*doc_MB=\([0-9.e+]*\).*/\1/p' <<<"$counters")
                if [[ -n $doc && $ours_peak != n/a ]]; then
                    memory+=$(awk -v a="$ours_peak" -v b="$peak_mb" -v d="$doc" \
                        'BEGIN { printf ", above baseline %.0f MB = %.1f x the document", a - b, (a - b) / d }')
                fi
            fi
        fi
        printf '%s: ours %.1f ms, baseline %.1f ms, ratio %s, %s%s\n' \
            "$pair" "$ours_ms" "$base_ms" "$ratio" "$memory" "${counters:+ [$counters]}"
    done
done

# The Python peers: the same two calls as a user without the library would write
# them, timed inside the script (median of its repetitions), against the same server.
if [[ ${BENCH_PEERS:-1} != 0 && -n ${ORLIVEX_BENCH_SERVER:-} ]]; then
    if ! "$python" -c 'import lxml.etree' 2>/dev/null; then
        echo "python peers: $python has no lxml (install python3-lxml)"
        status=1
    else
        : >"$tmp/peers"
        for pair in "${!ours_median[@]}"; do
            case $pair in
                getOrders/*) script=$here/peer_get_orders.py ;;
                SyncStock/*) script=$here/peer_sync_stock.py ;;
                *) continue ;;
            esac
            size=${pair#*/}
            if ! py_ms=$("$python" "$script" "$ORLIVEX_BENCH_SERVER" "$size" "$reps" 2>"$tmp/err"); then
                cat "$tmp/err" >&2
                echo "$pair (python peer): failed"
                status=1
                continue
            fi
            ratio=$(awk -v a="${ours_median[$pair]}" -v b="$py_ms" 'BEGIN { printf "%.2f", a / b }')
            printf '%s (python peer): ours %.1f ms, baseline %.1f ms, ratio %s\n' \
                "$pair" "${ours_median[$pair]}" "$py_ms" "$ratio" >>"$tmp/peers"
        done
        sort -t/ -k1,1 -k2n "$tmp/peers"
    fi
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
