#!/usr/bin/env bash
# Builds the client library for 64-bit Windows (mingw-w64) and installs the Windows
# package into PREFIX:
#   bin/quarvel-client.dll         the C API (quarvel/client.h) and nothing else
#   lib/quarvel-client.dll.a       its import library for mingw (GNU ld)
#   lib/quarvel-client.lib, .def   its import library for Microsoft's linker, and the exports
#   lib/libquarvel_*.a             the static libraries, for mingw users of the C++ API
#   include/quarvel/...            the headers (C and C++)
#   lib/cmake/quarvel/             the CMake package: find_package(quarvel COMPONENTS client)
#                                  with -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
#   scripts/windows/build.sh PREFIX
#
# The dependencies come from scripts/windows/deps.sh (built once, then cached); the build
# tree is build-windows/ (QUARVEL_WINDOWS_BUILD to change it), which the tests
# (scripts/windows/test.sh) share.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: scripts/windows/build.sh PREFIX" >&2; exit 2; }
mkdir -p "$1"
install_prefix=$(cd "$1" && pwd)
cd "$(dirname "$0")/../.."
build=${QUARVEL_WINDOWS_BUILD:-build-windows}

deps=$(scripts/windows/deps.sh | tail -n 1)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$deps" "${launcher[@]}" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
echo "windows: building the client library in $build" >&2
cmake --build "$build" -j"$(nproc)" --target quarvel_client quarvel_client_shared >&2
cmake --install "$build" --prefix "$install_prefix" --component client >/dev/null
scripts/windows/check_exports.sh "$install_prefix/bin/quarvel-client.dll" \
  "$install_prefix/include/quarvel/client.h" >&2
echo "windows: installed into $install_prefix" >&2
