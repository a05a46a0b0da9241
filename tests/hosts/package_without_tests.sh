#!/bin/sh
# Configures the source tree with BUILD_TESTING=OFF as if GoogleTest and Google
# Benchmark were not installed, and a multiarch LIBDIR; builds and installs it;
# checks the layout, builds the C host against the package with CMake and runs
# the installed `bridge register`, which finds the runtime through its RUNPATH.
#
#   package_without_tests.sh SOURCE_DIR WORK_DIR
#   environment: CMAKE, CMAKE_GENERATOR, CMAKE_MAKE_PROGRAM, CC, CXX
set -eu
src=$1 work=$2
prefix=$work/prefix
libdir=lib/x86_64-linux-gnu
rm -rf "$work" && mkdir -p "$work"

fail() { echo "package_without_tests: $*" >&2; exit 1; }

"$CMAKE" -S "$src" -B "$work/build" -G "$CMAKE_GENERATOR" -DCMAKE_MAKE_PROGRAM="$CMAKE_MAKE_PROGRAM" \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_INSTALL_LIBDIR=$libdir >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log" >&2; fail "configure failed"; }
grep -qi "gtest" "$work/build/build.ninja" && fail "the build without tests still builds or links GoogleTest"
"$CMAKE" --build "$work/build" -j 4 >"$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; fail "build failed"; }
"$CMAKE" --install "$work/build" --prefix "$prefix" >"$work/install.log" 2>&1 \
    || { cat "$work/install.log" >&2; fail "install failed"; }

for f in bin/bridge $libdir/libautomation.so.1 $libdir/orlivex/libbridge.so \
         $libdir/orlivex/liborlivex_recordset.so $libdir/cmake/Orlivex/OrlivexConfig.cmake \
         $libdir/cmake/Orlivex/OrlivexConfigVersion.cmake $libdir/cmake/Orlivex/OrlivexTargets.cmake \
         $libdir/pkgconfig/orlivex.pc include/orlivex/bridge.h; do
    [ -e "$prefix/$f" ] || fail "missing $f"
done
readelf -d "$prefix/bin/bridge" | grep -q "R.*PATH.*\$ORIGIN/../$libdir" || fail "bin/bridge has no RUNPATH \$ORIGIN/../$libdir"

# pkg-config asks for no standard and no static linking.
flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs orlivex orlivex-cxx) \
    || fail "pkg-config failed"
case $flags in *-std=*|*-Bstatic*|*-static*) fail "the package forces a standard or static linking: $flags" ;; esac

"$CMAKE" -S "$src/examples/c-host" -B "$work/c-host" -G "$CMAKE_GENERATOR" \
    -DCMAKE_MAKE_PROGRAM="$CMAKE_MAKE_PROGRAM" -DCMAKE_C_COMPILER="$CC" -DCMAKE_C_FLAGS=-Werror \
    -DCMAKE_PREFIX_PATH="$prefix" >"$work/c-host.log" 2>&1 || { cat "$work/c-host.log" >&2; fail "configuring the C host failed"; }
"$CMAKE" --build "$work/c-host" >>"$work/c-host.log" 2>&1 || { cat "$work/c-host.log" >&2; fail "building the C host failed"; }

ORLIVEX_REGISTRY=$work/registry "$prefix/bin/bridge" register >"$work/register.log" 2>&1 \
    || { cat "$work/register.log" >&2; fail "bridge register failed"; }
grep -q "registered ADODB.Recordset: $prefix/$libdir/orlivex/liborlivex_recordset.so" "$work/register.log" \
    || { cat "$work/register.log" >&2; fail "the recordset server was not registered from the prefix"; }
echo "package without tests: built, installed to $libdir, C host built, both classes registered"
