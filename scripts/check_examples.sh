#!/usr/bin/env bash
# Checks that a program outside this tree can use the installed client library (and that
# the libraries configure without the tools' and tests' dependencies): installs
# BUILD_DIR (default build/) into a temporary prefix, builds examples/ against it with
# find_package(quarvel) and the C example with pkg-config, then runs every example over
# trees of both layouts made by quarvel-tools and compares its bytes with `resolve`.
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

echo "== examples against the installed package =="
cmake -S examples -B "$work/examples" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/examples" -j"$(nproc)" >/dev/null
examples/build_with_pkg_config.sh "$work/prefix" "$work/fetch_record_pc"
programs=("$work/examples/fetch_record" "$work/examples/fetch_record_c" "$work/fetch_record_pc")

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
echo "examples: $checked fetches matched resolve (C++, C with CMake, C with pkg-config)"
