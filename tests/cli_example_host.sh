#!/bin/sh
# Installs the build tree to a temporary prefix, checks the layout, builds the
# example host against the installed package (CMake, and pkg-config for the
# same source), registers the installed library with the installed `bridge`,
# and runs the example against URL.
#
#   cli_example_host.sh BUILD_DIR SOURCE_DIR WORK_DIR URL
#   environment: CMAKE, CMAKE_GENERATOR, CMAKE_MAKE_PROGRAM, CXX, CXXFLAGS,
#                ORLIVEX_REGISTRY, ORLIVEX_PASSWORD
set -eu
build=$1 src=$2 work=$3 url=$4
prefix=$work/prefix

fail() { echo "cli_example_host: $*" >&2; exit 1; }

"$CMAKE" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "install failed"; }

# The layout a host expects.
for f in bin/bridge lib/orlivex/libbridge.so lib/orlivex/liborlivex_recordset.so \
         lib/librecordset.a lib/libautomation_support.a \
         include/orlivex/bridge.h include/orlivex/automation.h include/orlivex/recordset.h \
         include/orlivex/automation/oleauto.h include/orlivex/recordset/recordset.h \
         lib/cmake/Orlivex/OrlivexConfig.cmake lib/cmake/Orlivex/OrlivexConfigVersion.cmake \
         lib/cmake/Orlivex/OrlivexTargets.cmake lib/pkgconfig/orlivex.pc lib/pkgconfig/orlivex-cxx.pc; do
    [ -e "$prefix/$f" ] || fail "missing $f"
done
soname=$(readelf -d "$prefix/lib/libautomation.so" | sed -n 's/.*SONAME.*\[\(.*\)\].*/\1/p')
[ "$soname" = "libautomation.so.1" ] || fail "libautomation.so has SONAME '$soname'"
[ -f "$prefix/lib/$soname" ] || fail "missing lib/$soname"
readelf -d "$prefix/bin/bridge" | grep -q 'R.*PATH.*\$ORIGIN/../lib' || fail "bin/bridge has no RUNPATH \$ORIGIN/../lib"
if readelf -d "$prefix/bin/bridge" "$prefix/lib/orlivex/libbridge.so" | grep 'R.*PATH' | grep -q "$build"; then
    fail "an installed file still points into the build tree"
fi

# The example, with find_package(Orlivex).
"$CMAKE" -S "$src/examples/host" -B "$work/example" -G "$CMAKE_GENERATOR" \
    -DCMAKE_MAKE_PROGRAM="$CMAKE_MAKE_PROGRAM" -DCMAKE_CXX_COMPILER="$CXX" \
    -DCMAKE_CXX_FLAGS="$CXXFLAGS" -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log" >&2; fail "configure failed"; }
"$CMAKE" --build "$work/example" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "build failed"; }

# The same source with pkg-config alone; the C++ support asks for C++20, which
# the package leaves to its user.
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs orlivex-cxx) || fail "pkg-config orlivex-cxx failed"
case $flags in *-std=*|*-Bstatic*) fail "orlivex-cxx.pc forces a standard or static linking: $flags" ;; esac
# shellcheck disable=SC2086
"$CXX" -std=c++20 $CXXFLAGS "$src/examples/host/main.cc" -o "$work/example_host_pc" $flags -Wl,-rpath,"$prefix/lib" \
    || fail "building with pkg-config failed"

# Register the installed library by the installed host's default lookup, then run.
"$prefix/bin/bridge" register >/dev/null || fail "bridge register failed"
"$work/example/example_host" "$url" M100 ACME clerk
