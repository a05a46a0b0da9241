#!/usr/bin/env bash
# Peak memory and time of the `bridge` tool pushing a big stock table to the
# sandbox, side by side in the same rounds (each round runs the three in a
# random order, each in a process of its own under /usr/bin/time -v):
#   full     bridge push stock: every one of ROWS rows, in parts of 32,767
#   nothing  bridge sync of the same rows once confirmed: sends nothing
#   onepart  bridge push stock of the first 32,767 rows: one part (the baseline)
# Prints per side the median peak RSS and wall time over the rounds, and each
# side's RSS over the one-part push's (median of the per-round ratios, range).
#
# PUSH_SERVER=postgresql or mariadb reads the table through ODBC from a throwaway server of that
# kind started here (as root: under its system user), instead of a SQLite file.
#
# Usage: bench/push_memory.sh <build-dir>
# Environment: PUSH_ROWS (default 600000), PUSH_ROUNDS (default 3); PUSH_COMPARE=<another
# bridge program> runs its three sides too, in the same rounds ("full@other", ...), against
# the same library, database and sandbox.
set -euo pipefail

build=${1:?usage: push_memory.sh <build-dir>}
bin=$(cd "$build/bin" && pwd)
rows=${PUSH_ROWS:-600000}
rounds=${PUSH_ROUNDS:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/push-memory-XXXXXX")
sandbox_pid=
server_pid=
server_pidfile=
server_signal=INT  # postgres: a fast shutdown; mariadbd ends on TERM
stop_server() {  # by the pid the server wrote (the one started is runuser, which may not pass it on)
    if [[ -n $server_pidfile && -f $server_pidfile ]]; then
        kill -"$server_signal" "$(head -1 "$server_pidfile")" 2>/dev/null || true
    fi
    [[ -n $server_pid ]] && wait "$server_pid" 2>/dev/null
    server_pid=
}
cleanup() {
    [[ -n $sandbox_pid ]] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
    stop_server
    rm -rf "$work"
}
trap cleanup EXIT

export ORLIVEX_REGISTRY=$work/registry ORLIVEX_DRIVE_C=$work/drive XDG_STATE_HOME=$work/state
export ORLIVEX_PASSWORD=bench-Pa55word ORLIVEX_SANDBOX_PASSWORD=bench-Pa55word
"$bin/bridge" register >/dev/null

# The shop's table: ROWS items, the names of the default stock query.
database=shop.db
as_user() { if [[ $(id -u) == 0 ]]; then runuser -u "$1" -- "${@:2}"; else "${@:2}"; fi; }
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
case ${PUSH_SERVER:-sqlite} in
    sqlite)
        python3 - "$work/shop.db" "$rows" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript(f"""
CREATE TABLE stock (icode TEXT PRIMARY KEY, name TEXT NOT NULL, make TEXT NOT NULL,
    description TEXT NOT NULL, mrp REAL NOT NULL, price REAL NOT NULL, tax REAL NOT NULL,
    qty INTEGER NOT NULL);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {int(sys.argv[2])})
INSERT INTO stock SELECT printf('I%07d', i), 'Item number ' || i, 'Make ' || (i % 97),
    'A description of item ' || i, i * 1.25, i, 18, i % 1000 FROM n;
""")
db.close()
PY
        ;;
    postgresql)
        pg=$(ls -d /usr/lib/postgresql/*/bin | tail -1)
        chmod 755 "$work"
        mkdir "$work/pg" && chown postgres "$work/pg" 2>/dev/null || true
        as_user postgres "$pg/initdb" -D "$work/pg" -U postgres --auth=trust --no-sync \
            --encoding=UTF8 --locale=C.UTF-8 >/dev/null
        as_user postgres "$pg/postgres" -D "$work/pg" -c fsync=off -k "$work/pg" -p "$port" \
            -h 127.0.0.1 >"$work/pg.log" 2>&1 &
        server_pid=$!
        server_pidfile=$work/pg/postmaster.pid
        until as_user postgres "$pg/psql" -X -q -h "$work/pg" -p "$port" -U postgres -c 'SELECT 1' \
            >/dev/null 2>&1; do
            kill -0 "$server_pid" 2>/dev/null || { cat "$work/pg.log" >&2; exit 1; }
            sleep 0.2
        done
        as_user postgres "$pg/psql" -X -q -h "$work/pg" -p "$port" -U postgres -v ON_ERROR_STOP=1 <<SQL
CREATE TABLE stock (icode VARCHAR(10) PRIMARY KEY, name VARCHAR(40) NOT NULL,
    make VARCHAR(20) NOT NULL, description TEXT NOT NULL, mrp NUMERIC(12,2) NOT NULL,
    price NUMERIC(12,2) NOT NULL, tax INTEGER NOT NULL, qty INTEGER NOT NULL);
INSERT INTO stock SELECT 'I' || lpad(i::text, 7, '0'), 'Item number ' || i, 'Make ' || (i % 97),
    'A description of item ' || i, i * 1.25, i, 18, i % 1000 FROM generate_series(1, $rows) i;
SQL
        database="odbc:Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=$port;Database=postgres;Uid=postgres"
        ;;
    mariadb)
        mkdir "$work/my" && chown mysql "$work/my" 2>/dev/null || true
        chmod 755 "$work"
        mariadb-install-db --no-defaults --datadir="$work/my" --user=mysql \
            --auth-root-authentication-method=normal --skip-test-db >/dev/null 2>&1
        /usr/sbin/mariadbd --no-defaults --datadir="$work/my" --user=mysql --socket="$work/my/my.sock" \
            --port="$port" --bind-address=127.0.0.1 --pid-file="$work/my/my.pid" >"$work/my.log" 2>&1 &
        server_pid=$!
        server_pidfile=$work/my/my.pid
        server_signal=TERM
        until mariadb-admin -S "$work/my/my.sock" ping >/dev/null 2>&1; do
            kill -0 "$server_pid" 2>/dev/null || { cat "$work/my.log" >&2; exit 1; }
            sleep 0.2
        done
        mariadb -S "$work/my/my.sock" -u root <<SQL
CREATE DATABASE shop CHARACTER SET utf8mb4;
USE shop;
SET SESSION max_recursive_iterations = 100000000;
CREATE TABLE stock (icode VARCHAR(10) PRIMARY KEY, name VARCHAR(40) NOT NULL,
    make VARCHAR(20) NOT NULL, description TEXT NOT NULL, mrp DECIMAL(12,2) NOT NULL,
    price DECIMAL(12,2) NOT NULL, tax INTEGER NOT NULL, qty INTEGER NOT NULL);
INSERT INTO stock WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
    SELECT CONCAT('I', LPAD(i, 7, '0')), CONCAT('Item number ', i), CONCAT('Make ', i % 97),
    CONCAT('A description of item ', i), i * 1.25, i, 18, i % 1000 FROM n;
CREATE USER shop@'127.0.0.1' IDENTIFIED BY 'bench-Db-Pa55';
GRANT SELECT ON shop.* TO shop@'127.0.0.1';
SQL
        echo bench-Db-Pa55 >"$work/db.pw"
        database="odbc:Driver={MariaDB Unicode};Server=127.0.0.1;Port=$port;Database=shop;Uid=shop"
        ;;
esac

coproc SANDBOX { exec "$bin/bridge-sandbox" serve --db :memory: --port 0 --merchant M100 \
    --user clerk 2>"$work/sandbox.log"; }
sandbox_pid=$SANDBOX_PID
read -r line <&"${SANDBOX[0]}"
url=http://${line#listening on http://}

profile() {  # name, query
    cat >"$work/$1.profile" <<EOF
[server]
url = $url
merchant = M100
company = ACME
user = clerk
[push]
database = $database
$( [[ -f $work/db.pw ]] && echo "database-password-file = db.pw")
kinds = stock
stock.query = $2
EOF
}
profile all "SELECT icode, name, make, description, mrp, price, tax, qty FROM stock ORDER BY icode"
profile one "SELECT icode, name, make, description, mrp, price, tax, qty FROM stock ORDER BY icode LIMIT 32767"

run_side() {  # side -> "rss_kb seconds"
    local args program=$bin/bridge
    if [[ $1 == *@other ]]; then program=$PUSH_COMPARE; fi
    case ${1%@other} in
        full) args=(push stock --profile "$work/all.profile") ;;
        nothing) args=(sync --profile "$work/all.profile") ;;
        onepart) args=(push stock --profile "$work/one.profile") ;;
    esac
    (cd "$work" && /usr/bin/time -v "$program" -q "${args[@]}" >/dev/null 2>"$work/$1.time") || {
        cat "$work/$1.time" >&2
        exit 1
    }
    local kb seconds
    kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/$1.time")
    seconds=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/$1.time" |
        awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = s * 60 + $i; print s }')
    echo "$kb $seconds"
}

# Every row confirmed once, so that the sync has nothing to send.
run_side full >/dev/null
sides=(full nothing onepart)
[[ -n ${PUSH_COMPARE:-} ]] && sides+=(full@other nothing@other onepart@other)
declare -A rss secs
for ((r = 0; r < rounds; ++r)); do
    for side in $(printf '%s\n' "${sides[@]}" | shuf); do
        read -r kb s < <(run_side "$side")
        rss[$side]+="$kb "
        secs[$side]+="$s "
    done
done

echo "push_memory: $rows rows, $rounds rounds, load: $(uptime | sed 's/.*load average: //')"
args=()
for side in "${sides[@]}"; do args+=("$side" "${rss[$side]}" "${secs[$side]}"); done
python3 - "${args[@]}" <<'PY'
import statistics, sys
a = sys.argv[1:]
sides = {a[i]: (list(map(int, a[i + 1].split())), list(map(float, a[i + 2].split())))
         for i in range(0, len(a), 3)}
for name, (kb, s) in sides.items():
    base = sides["onepart"][0]  # ours: the same rounds
    ratios = [x / y for x, y in zip(kb, base)]
    print(f"  {name:15} peak {statistics.median(kb) / 1024:7.1f} MB, {statistics.median(s):6.2f} s;"
          f" / onepart {statistics.median(ratios):.2f} [{min(ratios):.2f}-{max(ratios):.2f}]")
PY
