#!/usr/bin/env bash
# Runs every benchmark pair of the build and prints one line per pair:
#   <pair>: ours X ms, baseline Y ms, ratio R, peak memory: ours A MB, baseline B MB [counters]
# A pair is two benchmarks named <pair>/ours and <pair>/baseline in one <name>_bench binary.
# Each side runs in its own process so that its peak memory (from /usr/bin/time -v) is its own.
# Each side is repeated (3 times unless $BENCH_ARGS says otherwise) and the best time is
# reported, which is the figure least disturbed by other load on the machine.
# Usage: bench/run_benchmarks.sh <build-dir>     (extra benchmark flags in $BENCH_ARGS)
set -euo pipefail

build=${1:?usage: run_benchmarks.sh <build-dir>}
bin=$build/bin
shopt -s nullglob
benches=("$bin"/*_bench)
if [[ ${#benches[@]} -eq 0 ]]; then
    echo "run_benchmarks: no *_bench programs in $bin (is Google Benchmark installed?)" >&2
    exit 1
fi
have_time=0
[[ -x /usr/bin/time ]] && have_time=1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
read -r -a extra <<<"${BENCH_ARGS---benchmark_repetitions=3}"
status=0

# run_one <exe> <benchmark name>: sets ms, peak and counters (the user counters of the run)
run_one() {
    local exe=$1 name=$2
    local cmd=("$exe" "--benchmark_filter=^${name}\$" --benchmark_format=csv "${extra[@]}")
    if [[ $have_time -eq 1 ]]; then
        /usr/bin/time -v -o "$tmp/time" "${cmd[@]}" >"$tmp/out" 2>"$tmp/err" || { cat "$tmp/err" >&2; return 1; }
        peak=$(awk -F': ' '/Maximum resident set size/ {printf "%.0f MB", $2 / 1024}' "$tmp/time")
    else
        "${cmd[@]}" >"$tmp/out" 2>"$tmp/err" || { cat "$tmp/err" >&2; return 1; }
        peak="n/a"
    fi
    # CSV: a header row starting with "name,", then one row per benchmark; the
    # user counters are the columns after error_message.
    local row
    row=$(awk -F',' -v want="\"$name\"" '
        $1 == "name" { n = NF; for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i; hdr[i] = $i }; next }
        n && $1 == want {
            if ($col["error_occurred"] == "true") { err = $col["error_message"]; exit }
            u = $col["time_unit"]
            f = (u == "ns") ? 1e-6 : (u == "us") ? 1e-3 : (u == "s") ? 1e3 : 1
            t = $col["real_time"] * f
            if (best == "" || t < best) best = t
            if (extra == "") for (i = col["error_message"] + 1; i <= n; i++) if ($i != "") extra = extra " " hdr[i] "=" $i
        }
        END {
            if (err != "") print "error\t" err
            else if (best != "") printf "%.3f\t%s\n", best, extra
        }' "$tmp/out")
    ms=${row%%$'\t'*}
    counters=${row#*$'\t'}
    counters=${counters# }
    if [[ -z $row || $ms == error ]]; then
        echo "$name: ${counters:-no result}" >&2
        return 1
    fi
}

for exe in "${benches[@]}"; do
    mapfile -t names < <("$exe" --benchmark_list_tests "${extra[@]}")
    for n in "${names[@]}"; do
        [[ $n == */ours ]] || continue
        pair=${n%/ours}
        if ! printf '%s\n' "${names[@]}" | grep -qxF "$pair/baseline"; then
            echo "$pair: no $pair/baseline to compare with"
            status=1
            continue
        fi
        if ! run_one "$exe" "$pair/ours"; then echo "$pair: ours failed"; status=1; continue; fi
        ours_ms=$ms ours_peak=$peak ours_counters=$counters
        if ! run_one "$exe" "$pair/baseline"; then echo "$pair: baseline failed"; status=1; continue; fi
        ratio=$(awk -v a="$ours_ms" -v b="$ms" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
        if [[ $have_time -eq 1 ]]; then
            memory="peak memory: ours $ours_peak, baseline $peak"
        else
            memory="peak memory: n/a"
        fi
        printf '%s: ours %.1f ms, baseline %.1f ms, ratio %s, %s%s\n' \
            "$pair" "$ours_ms" "$ms" "$ratio" "$memory" "${ours_counters:+ [$ours_counters]}"
    done
done
exit $status
