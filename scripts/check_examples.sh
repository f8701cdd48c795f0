#!/usr/bin/env bash
# Checks that a program outside this tree can use the installed client library (and that
# the libraries configure without the tools' and tests' dependencies): installs
# BUILD_DIR (default build/) into a temporary prefix; checks that the shared C library
# exports the quarvel_* functions and nothing else and needs no C++ runtime; builds
# examples/ against the prefix with find_package(quarvel COMPONENTS client) (C++ and C),
# the C example as a C-only CMake project and with `cc $(pkg-config ...)` seeing no other
# package; checks that the C++ example holds no publishing code; then runs every example
# over trees of both layouts made by quarvel-tools and compares its bytes with `resolve`;
# and runs the C engine loop over a tree, which must stream every record.
#   scripts/check_examples.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
tools="$build/bin/quarvel-tools"
work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-examples.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check_examples: $*" >&2
  exit 1
}

echo "== the libraries alone configure without CLI11, GoogleTest and benchmark =="
cmake -S . -B "$work/libs-only" -G Ninja -DQUARVEL_BUILD_TOOLS=OFF -DQUARVEL_BUILD_TESTS=OFF \
  -DQUARVEL_BUILD_BENCH=OFF -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  --no-warn-unused-cli >/dev/null

echo "== install into $work/prefix =="
cmake --install "$build" --prefix "$work/prefix" >/dev/null

prefix="$work/prefix"
libdir=$(dirname "$(find "$prefix" -name 'libquarvel-client.so' | head -n 1)")
shared="$libdir/libquarvel-client.so"
[ -f "$shared" ] || fail "no libquarvel-client.so under $prefix"

echo "== the shared C library exports the C API only =="
nm -D --defined-only "$shared"
# Defined dynamic symbols other than the version node itself (type A): quarvel_* functions.
others=$(nm -D --defined-only "$shared" | awk '$2 != "A" && !($2 == "T" && $3 ~ /^quarvel_[a-z_]+(@@.*)?$/)')
[ -z "$others" ] || fail "libquarvel-client.so exports more than quarvel_* functions: $others"
echo "== and needs no C++ runtime =="
readelf -d "$shared" | grep NEEDED
if readelf -d "$shared" | grep NEEDED | grep -E 'libstdc\+\+|libfmt|libgcc_s|libspdlog'; then
  fail "libquarvel-client.so needs a C++ library at run time"
fi

echo "== quarvel-client.pc: no C++ packages, no C++ flags =="
cat "$libdir/pkgconfig/quarvel-client.pc"
if grep -v '^#' "$libdir/pkgconfig/quarvel-client.pc" | grep -E '^Requires|spdlog|fmt|stdc\+\+'; then
  fail "quarvel-client.pc names a C++ package or flag"
fi

echo "== a C program: cc \$(pkg-config --cflags --libs quarvel-client), no other .pc visible =="
PKG_CONFIG_LIBDIR="$libdir/pkgconfig" PKG_CONFIG_PATH="" \
  pkg-config --cflags --libs quarvel-client
PKG_CONFIG_LIBDIR="$libdir/pkgconfig" examples/build_with_pkg_config.sh "$prefix" "$work/fetch_record_pc"

echo "== a C-only CMake project: find_package(quarvel COMPONENTS client), quarvel::client =="
# No C++ package may be needed: fmt, libcurl, OpenSSL and nlohmann_json are made unfindable
# (and, never looked for, their switches go unused).
cmake -S examples/c_only -B "$work/c_only" -G Ninja -DCMAKE_BUILD_TYPE=Release --no-warn-unused-cli \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_DISABLE_FIND_PACKAGE_fmt=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON >/dev/null
cmake --build "$work/c_only" >/dev/null
readelf -d "$work/c_only/fetch_record_c_only" | grep -q 'libquarvel-client.so' ||
  fail "the C-only project did not link the shared C library"

echo "== examples (C++ and C) against the installed package =="
cmake -S examples -B "$work/examples" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/examples" -j"$(nproc)" >/dev/null

echo "== a program that links the client component holds no publishing code =="
publish_symbols=$(nm -C "$work/examples/fetch_record" | grep -c 'quarvel::publish' || true)
echo "fetch_record: $publish_symbols quarvel::publish symbols"
[ "$publish_symbols" -eq 0 ] || fail "fetch_record contains quarvel::publish code"

programs=("$work/examples/fetch_record" "$work/examples/fetch_record_c" "$work/c_only/fetch_record_c_only"
          "$work/fetch_record_pc")

echo "== trees =="
"$tools" gen-world --output-dir "$work/world" --size 300KB --progress never >/dev/null
for layout in 1 2; do
  "$tools" dat-shard --layout "$layout" --output-dir "$work/dist$layout" --progress never \
    --eor-portal "$work/world/portal.dat" --eor-cell "$work/world/cell.dat" \
    --eor-local "$work/world/local.dat" >/dev/null
done

# A record of the boot pack, and the last record of each namespace's catalog (outside it).
keys=("eor/portal 0x0E000002")
for ns in eor/portal eor/cell eor/local; do
  id=$("$tools" catalog dump "$work/dist2/manifest/${ns/\//-}.bin" --namespace "$ns" |
    tail -n 1 | awk '{print $1}')
  [ -n "$id" ] || fail "no record in the $ns catalog"
  keys+=("$ns $id")
done

checked=0
for layout in 1 2; do
  dist="$work/dist$layout"
  for key in "${keys[@]}"; do
    read -r ns id <<<"$key"
    "$tools" resolve "$dist" "$ns" "$id" --output "$work/want.bin"
    size=$(wc -c <"$work/want.bin")
    for program in "${programs[@]}"; do
      name="$(basename "$program") layout $layout $ns $id"
      rm -f "$work/got.bin"
      "$program" "$dist" "$ns" "$id" "$work/got.bin" || fail "$name: exit $?"
      cmp -s "$work/want.bin" "$work/got.bin" || fail "$name: bytes differ from resolve"
      summary=$("$program" "$dist" "$ns" "$id") || fail "$name: exit $?"
      case "$summary" in
        "$ns $id: $size bytes"*) ;;
        *) fail "$name: printed '$summary', expected $size bytes" ;;
      esac
      checked=$((checked + 1))
    done
  done
  # An absent record: one error line, exit 1.
  for program in "${programs[@]}"; do
    status=0
    "$program" "$dist" eor/portal 0x0EFFFFFF >/dev/null 2>"$work/err.txt" || status=$?
    [ "$status" -eq 1 ] || fail "$(basename "$program"): absent record exited $status"
    [ "$(wc -l <"$work/err.txt")" -eq 1 ] && grep -q '^error: ' "$work/err.txt" ||
      fail "$(basename "$program"): absent record: $(cat "$work/err.txt")"
  done
done
echo "examples: $checked fetches matched resolve (C++, C with CMake, C-only CMake, C with pkg-config)"

echo "== the engine loop streams every record of a tree while it draws frames =="
records=0
for ns in eor/portal eor/cell eor/local; do
  n=$("$tools" catalog dump "$work/dist2/manifest/${ns/\//-}.bin" --namespace "$ns" | wc -l)
  records=$((records + n))
done
summary=$("$work/examples/engine_loop" "$work/dist2" 100000) || fail "engine_loop: exit $?"
echo "$summary"
case "$summary" in
  "$records records, "*) ;;
  *) fail "engine_loop: printed '$summary', expected $records records" ;;
esac
