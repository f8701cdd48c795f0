#!/usr/bin/env bash
# Checks that quarvel-client.dll exports the C API and nothing else: the names in its
# export table must be exactly the functions quarvel/client.h declares (QUARVEL_API).
#   scripts/windows/check_exports.sh DLL HEADER
set -euo pipefail
dll=$1
header=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-exports.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The export table's name list: "[ordinal] name" lines after "[Ordinal/Name Pointer] Table".
x86_64-w64-mingw32-objdump -p "$dll" |
  awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^\t\[/ {print $NF; next} on && NF == 0 {on = 0}' |
  sort >"$work/exported"
# Every function the header declares: QUARVEL_API, a return type, then the name before "(".
tr '\n' ' ' <"$header" | grep -o 'QUARVEL_API [^;(]*(' | sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*)\($/\1/' |
  grep -E '^quarvel_[a-z0-9_]+$' | sort -u >"$work/declared"

echo "quarvel-client.dll exports $(wc -l <"$work/exported") names; quarvel/client.h declares $(wc -l <"$work/declared") functions"
if ! diff -u "$work/declared" "$work/exported" >"$work/diff"; then
  echo "check_exports: the DLL's exports differ from the header's functions (- header only, + DLL only):" >&2
  tail -n +3 "$work/diff" | grep '^[-+]' >&2
  exit 1
fi
[ -s "$work/declared" ] || { echo "check_exports: no function found in $header" >&2; exit 1; }
