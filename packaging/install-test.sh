#!/usr/bin/env bash
# The install test of the Debian packages (as root):
#
#   install-test.sh DIST_DIR SOURCE_DIR
#
# Installs every DIST_DIR/*.deb with apt-get (dependencies from the archive),
# then, as a fresh user with an empty home and no setting of ours in the
# environment: bridge --version, the manual pages, the completion, a
# `bridge sync` against a bridge-sandbox started from the installed programs
# (no `bridge register`: the system registration serves), the Python binding in
# a fresh --system-site-packages venv, and the C example built with pkg-config
# and run against the same server. Then purges the packages and checks that
# nothing they installed is left, and that the user's journal is. The packages
# are always removed again and the user deleted, whatever failed.
set -euo pipefail
dist=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)

[[ $(id -u) -eq 0 ]] || { echo "install-test: run as root" >&2; exit 1; }
shopt -s nullglob
debs=("$dist"/*.deb)
[[ ${#debs[@]} -gt 0 ]] || { echo "install-test: no .deb in $dist" >&2; exit 1; }
packages=()
for deb in "${debs[@]}"; do packages+=("$(dpkg-deb -f "$deb" Package)"); done

installed() { dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null | grep -qx installed; }
# Packages that someone installed before are theirs: never replace or remove them.
for p in "${packages[@]}"; do
    if installed "$p"; then
        echo "install-test: $p is installed already; remove it first (the test removes what it installs)" >&2
        exit 1
    fi
done

work=$(mktemp -d /tmp/orlivex-install-test.XXXXXX)
chmod 755 "$work"
user=orlivex-test-$$
home=$work/home
sandbox_pidfile=$home/sandbox.pid
sandbox_runner=""
failed=0

apt() { # apt-get waiting for another engineer's lock rather than failing
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -q "$@"
}

cleanup() {
    set +e
    if [[ -s $sandbox_pidfile ]]; then
        kill -TERM "$(cat "$sandbox_pidfile")" 2>/dev/null
        sleep 0.5
    fi
    [[ -z $sandbox_runner ]] || { kill -TERM "$sandbox_runner" 2>/dev/null; wait "$sandbox_runner" 2>/dev/null; }
    local left=()
    for p in "${packages[@]}"; do installed "$p" && left+=("$p"); done
    if [[ ${#left[@]} -gt 0 ]]; then
        echo "== install-test: removing ${left[*]}"
        apt purge "${left[@]}" >/dev/null
    fi
    id "$user" >/dev/null 2>&1 && userdel -r "$user" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

check() { # description, command...
    local what=$1; shift
    if "$@" >"$work/check.out" 2>&1; then
        echo "   ok   $what"
    else
        echo "   FAIL $what"
        sed 's/^/        /' "$work/check.out" | tail -n 30
        failed=1
    fi
}

# Runs a command as the fresh user in its home, with a plain environment.
as_user() {
    runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" PATH=/usr/bin:/bin \
        LANG=C.UTF-8 NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost "$@"
}

echo "== install-test: apt-get install ${debs[*]##*/}"
apt install --no-install-recommends "${debs[@]}" >"$work/apt.log" 2>&1 || {
    cat "$work/apt.log"; echo "install-test: apt-get install failed" >&2; exit 1; }
# What the packages installed, for the check after their removal.
dpkg -L "${packages[@]}" | sort -u >"$work/installed.list"

useradd --home-dir "$home" --create-home --skel /dev/null --shell /bin/bash "$user"
version=$(sed -n 's/^project(Orlivex VERSION \([0-9][0-9.]*\).*/\1/p' "$src/CMakeLists.txt")

echo "== as $user, home $home (empty)"
said=$(as_user bridge --version 2>&1 || true)
check "bridge --version says $version" test "$said" = "bridge $version"
check "man -w bridge, man -w bridge-sandbox" as_user sh -c 'man -w bridge && man -w bridge-sandbox'
check "the bash completion completes the commands" as_user bash -c \
    '. /usr/share/bash-completion/completions/bridge; COMP_WORDS=(bridge pu); COMP_CWORD=1
     _orlivex_complete; [ "${COMPREPLY[*]}" = "push pull" ]'
check "the user units start the installed bridge" \
    grep -qx 'ExecStart=/usr/bin/bridge sync --profile %h/shop/shop.profile' /usr/lib/systemd/user/bridge-sync.service
check "the failure report of a run is installed beside them" \
    test -f /usr/lib/systemd/user/bridge-sync-failed@.service

# A shop, and the sandbox with a merchant and orders waiting, all the user's.
install -o "$user" -m 0600 /dev/null "$home/password"
head -c 18 /dev/urandom | base64 >"$home/password"
cp "$src/examples/shop.sql" "$src/examples/c-host/main.c" "$src/sandbox/demo/orders.xml" "$home/"
chown -R "$user" "$home"
as_user sqlite3 -batch -bail "$home/shop.db" <"$src/examples/shop.sql"
as_user bridge-sandbox add-merchant --db "$home/sandbox.db" --merchant PKG01 --user clerk \
    --password-file "$home/password" >/dev/null
as_user bridge-sandbox seed orders --db "$home/sandbox.db" --merchant PKG01 --company PKG \
    --file "$home/orders.xml" >/dev/null
as_user sh -c 'echo $$ >"$1"; exec bridge-sandbox serve --port 0 --db "$2" >"$3" 2>"$4"' sh \
    "$sandbox_pidfile" "$home/sandbox.db" "$home/sandbox.out" "$home/sandbox.log" \
    </dev/null >/dev/null 2>&1 &
sandbox_runner=$!
url=""
for ((i = 0; i < 300; i++)); do
    url=$(sed -n '1s/^listening on //p' "$home/sandbox.out" 2>/dev/null || true)
    [[ -z $url ]] || break
    sleep 0.1
done
[[ -n $url ]] || { cat "$home/sandbox.log"; echo "install-test: bridge-sandbox did not start" >&2; exit 1; }
echo "   bridge-sandbox listens on $url"
cat >"$home/shop.profile" <<PROFILE
[server]
url = $url
merchant = PKG01
company = PKG
user = clerk
password-file = password

[push]
database = shop.db
kinds = customers, stock, prices, bills

[pull]
orders = orders.csv
PROFILE
chown "$user" "$home/shop.profile"
check "bridge sync (no bridge register: the system registration)" \
    as_user sh -c 'cd "$HOME" && bridge sync --profile shop.profile && test -s orders.csv'
check "no user registry was written" test ! -e "$home/.local/share/orlivex/registry"
check "the journal is in the user's state folder" test -d "$home/.local/state/orlivex"

check "import orlivex; orlivex.Dispatch(\"Orlivex.Bridge\") in a fresh --system-site-packages venv" \
    as_user sh -c 'python3 -m venv --system-site-packages "$HOME/venv" &&
        "$HOME/venv/bin/python" -c "import orlivex; b = orlivex.Dispatch(\"Orlivex.Bridge\"); \
assert not b.loggedin; assert orlivex.__file__.startswith(\"/usr/lib/python3/dist-packages/\"), orlivex.__file__"'

check "the C example builds with pkg-config, without an rpath" \
    as_user sh -c 'cd "$HOME" && cc -std=c99 -pedantic -Wall -Wextra -Werror main.c -o c_host \
        $(pkg-config --cflags --libs orlivex) && ! readelf -d c_host | grep -Eq "RPATH|RUNPATH"'
as_user bridge-sandbox seed orders --db "$home/sandbox.db" --merchant PKG01 --company PKG --count 2 >/dev/null
check "the C example pushes stock and pulls the orders waiting" \
    as_user sh -c 'cd "$HOME" && ORLIVEX_PASSWORD=$(cat password) ./c_host "$1" PKG01 PKG clerk >c_host.out &&
        cat c_host.out && grep -q "^stock: sent 3 items, the server counted 3" c_host.out &&
        [ "$(grep -c "^order:" c_host.out)" -eq 2 ]' sh "$url"

kill -TERM "$(cat "$sandbox_pidfile")" 2>/dev/null || true
wait "$sandbox_runner" 2>/dev/null || true
sandbox_runner=""
: >"$sandbox_pidfile"

echo "== apt-get purge ${packages[*]}"
apt purge "${packages[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; failed=1; }
# Every path the packages installed is gone, but for folders that other packages share.
left=()
while IFS= read -r path; do
    [[ $path != /. ]] || continue
    [[ -e $path || -L $path ]] || continue
    if [[ -d $path && ! -L $path ]] && dpkg-query -S "$path" >/dev/null 2>&1; then continue; fi
    left+=("$path")
done <"$work/installed.list"
check "nothing of the packages is left (of $(wc -l <"$work/installed.list") paths)" \
    bash -c '[[ $# -eq 0 ]] || { printf "left: %s\n" "$@"; exit 1; }' sh "${left[@]}"
check "the user's journal is left alone" test -d "$home/.local/state/orlivex"

if [[ $failed -ne 0 ]]; then
    echo "== bridge-sandbox's log"
    cat "$home/sandbox.log" 2>/dev/null || true
    echo "install-test: FAILED" >&2
    exit 1
fi
echo "install-test: every check passed"
