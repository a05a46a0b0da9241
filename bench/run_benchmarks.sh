#!/usr/bin/env bash
# Runs every benchmark pair of the build side by side (bench/rounds.py) against
# the bench server, and prints one line per pair:
#   <pair>: ours X ms, baseline Y ms, ours/baseline R [lo-hi]; python Z ms,
#           python/ours Q [lo-hi]; peak memory: ours A MB, baseline B MB, ...
#
# A pair is two benchmarks named <pair>/ours and <pair>/baseline in one <name>_bench
# program (bench/<name>_bench.cc); getOrders/<n> and SyncStock/<n> also have a
# Python peer. Each round runs both sides of a pair in one process (in random
# order) and the Python peer (before or after, at random), so all sides see the
# same load; ratios are taken per round and given as the median with its range.
# Peak memory: each native side once more in a process of its own under
# /usr/bin/time -v. The bench server (bench_server) runs in a process of its own
# for the whole run. The database pairs (database_bench) start their own
# PostgreSQL and MariaDB in each process.
#
# Usage: bench/run_benchmarks.sh <build-dir>
# Environment:
#   BENCH_REPETITIONS  rounds per pair (default 5)
#   BENCH_MIN_TIME     seconds per side and round (default 0.5; at least one call)
#   BENCH_FILTER       extended regex on pair names (default: all)
#   BENCH_SIZES        record counts of the end-to-end pairs (default 1000 10000 100000 1000000)
#   BENCH_PYTHON       the interpreter of the runner and the Python peers (default
#                      /usr/bin/python3, which has python3-lxml); BENCH_PEERS=0 skips the peers
set -euo pipefail

build=${1:?usage: run_benchmarks.sh <build-dir>}
bin=$build/bin
here=$(cd "$(dirname "$0")" && pwd)
python=${BENCH_PYTHON:-/usr/bin/python3}
export ORLIVEX_BENCH_SIZES=${BENCH_SIZES:-1000 10000 100000 1000000}

if [[ ${BENCH_PEERS:-1} != 0 ]] && ! "$python" -c 'import lxml.etree' 2>/dev/null; then
    echo "run_benchmarks: $python has no lxml (install python3-lxml, or BENCH_PEERS=0)" >&2
    exit 1
fi

# The bench server, fed by a pipe: it stops when the pipe closes.
# shellcheck disable=SC2086  # the sizes are words
coproc SERVER { exec "$bin/bench_server" $ORLIVEX_BENCH_SIZES; }
server_pid=$SERVER_PID
cleanup() {
    eval "exec ${SERVER[1]}>&-" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
}
trap cleanup EXIT
read -r port <&"${SERVER[0]}"
export ORLIVEX_BENCH_SERVER="http://127.0.0.1:$port/"

"$python" "$here/rounds.py" "$bin" "$ORLIVEX_BENCH_SERVER"

# The tool's peak memory for a big push, a sync that sends nothing and a one-part push.
if [[ push_memory =~ ${BENCH_FILTER:-.} ]]; then
    "$here/push_memory.sh" "$build"
fi
