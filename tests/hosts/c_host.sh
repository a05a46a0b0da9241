#!/bin/sh
# Installs the build tree to a temporary prefix, builds the C host against it
# with `cc -std=c99 -pedantic` and pkg-config, and again with CMake as a C-only
# project, registers both classes with the installed `bridge`, and runs it.
#
#   c_host.sh BUILD_DIR SOURCE_DIR WORK_DIR URL
#   environment: CMAKE, CMAKE_GENERATOR, CMAKE_MAKE_PROGRAM, CC, CFLAGS,
#                ORLIVEX_REGISTRY, ORLIVEX_PASSWORD
set -eu
build=$1 src=$2 work=$3 url=$4
prefix=$work/prefix

fail() { echo "c_host: $*" >&2; exit 1; }

"$CMAKE" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "install failed"; }

# pkg-config alone, strict C99.
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs orlivex) || fail "pkg-config orlivex failed"
# shellcheck disable=SC2086
"$CC" -std=c99 -pedantic -Wall -Wextra -Werror $CFLAGS "$src/examples/c-host/main.c" -o "$work/c_host" \
    $flags -Wl,-rpath,"$prefix/lib" || fail "building with cc -std=c99 -pedantic failed"

# find_package(Orlivex) from a project that enables C only.
"$CMAKE" -S "$src/examples/c-host" -B "$work/cmake" -G "$CMAKE_GENERATOR" \
    -DCMAKE_MAKE_PROGRAM="$CMAKE_MAKE_PROGRAM" -DCMAKE_C_COMPILER="$CC" \
    -DCMAKE_C_FLAGS="$CFLAGS -Werror" -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log" >&2; fail "configure failed"; }
"$CMAKE" --build "$work/cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "CMake build failed"; }

"$prefix/bin/bridge" register >"$work/register.log" || fail "bridge register failed"
grep -q "registered ADODB.Recordset" "$work/register.log" || fail "bridge register did not register the recordset"
"$work/c_host" "$url" M100 ACME clerk
