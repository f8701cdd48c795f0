#!/usr/bin/env bash
# The main job.
#
#   scripts/run.sh             the demo: build quarvel-tools, generate a small world, shard it
#                              into a layout-2 tree, verify the tree, resolve one record, and
#                              print a summary
#   scripts/run.sh ARGS...     build quarvel-tools and run it with ARGS, in the caller's
#                              working directory (e.g. `scripts/run.sh dat ls portal.dat`)
#
# Build messages go to stderr, so the tool's stdout stays clean for pipes and redirects.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
tool="$build/bin/quarvel-tools"
started_ns="$(date +%s%N)"

say() { printf '%s\n' "$*" >&2; }

# Reads ninja's output and prints it condensed (see build_tools). A shell loop rather
# than awk: mawk, Debian's default awk, reads a pipe in blocks and would hold the lines back.
condense_progress() {
  local tty="$1" announced="$2" pending=0 shown=0 line finished total tenth
  local step='^\[([0-9]+)/([0-9]+)\] '
  while IFS= read -r line; do
    case "$line" in
      *"] Re-checking globbed directories"* | *"] Re-running CMake"* | "ninja: no work to do"* | "-- "*)
        continue ;;
    esac
    if [[ "$line" =~ $step ]]; then
      finished="${BASH_REMATCH[1]}" total="${BASH_REMATCH[2]}"
      if [ "$announced" -eq 0 ]; then
        printf 'run.sh: building quarvel-tools in %s…\n' "$build"
        announced=1
      fi
      if [ "$tty" -eq 1 ]; then
        printf '\r  [%d/%d]' "$finished" "$total"
        pending=1
      else
        tenth=$((finished * 10 / (total > 0 ? total : 1)))
        if [ "$tenth" -gt "$shown" ] || [ "$finished" -eq "$total" ]; then
          printf '  [%d/%d]\n' "$finished" "$total"
          shown="$tenth"
        fi
      fi
      continue
    fi
    if [ "$pending" -eq 1 ]; then printf '\n'; pending=0; fi
    printf '%s\n' "$line"
  done
  if [ "$pending" -eq 1 ]; then printf '\n'; fi
}

# Configures build/ (Release) when it is not yet, and builds the quarvel-tools target only:
# no tests, no benchmarks. Ninja's progress is condensed to one line that updates in
# place on a terminal, or to every tenth of the way otherwise; errors come through in full.
# An up-to-date build prints nothing.
build_tools() {
  if [ ! -f "$build/build.ninja" ]; then
    say "run.sh: configuring $build (Release)"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  local announced=0 tty=0 jobs
  if [ ! -x "$tool" ]; then
    say "run.sh: building quarvel-tools in $build (first build takes a few minutes)…"
    announced=1
  fi
  [ -t 2 ] && tty=1
  jobs="$(nproc 2>/dev/null || echo 2)"
  NINJA_STATUS='[%f/%t] ' cmake --build "$build" --target quarvel-tools -j"$jobs" 2>&1 |
    condense_progress "$tty" "$announced" >&2
}

"$root/scripts/bootstrap.sh"
build_tools

if [ "$#" -gt 0 ]; then
  exec "$tool" "$@"
fi

# ---- the demo ----

# The value of a numeric member of the one-line JSON object the tool prints.
json_number() { sed -n "s/.*\"$1\":\([0-9][0-9]*\).*/\1/p" <<<"$2"; }
# Total size of the regular files under a directory; links are not followed nor counted.
tree_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }

demo="$build/demo"
world="$demo/world"
dist="$demo/dist"
record_ns="eor/portal"
record_id="0x0E000002"
rm -rf "$demo"
mkdir -p "$demo"
echo "demo in $demo"
demo_ns="$(date +%s%N)"

"$tool" gen-world --output-dir "$world" --size 2MB >"$demo/gen-world.txt"
echo "gen-world: $(tail -n 1 "$demo/gen-world.txt")"

shard_json="$("$tool" dat-shard --layout 2 --json --output-dir "$dist" \
  --eor-portal "$world/portal.dat" --eor-cell "$world/cell.dat" --eor-local "$world/local.dat")"
echo "dat-shard: $shard_json"

"$tool" verify "$dist" >"$demo/verify.txt"
echo "verify: $(tail -n 1 "$demo/verify.txt")"

# The record as a client gets it (manifest, catalog, shard) must equal the record in the
# DAT database it came from.
"$tool" resolve "$dist" "$record_ns" "$record_id" --output "$demo/resolved.bin"
"$tool" dat cat "$world/portal.dat" "$record_id" >"$demo/from-dat.bin"
if ! cmp -s "$demo/resolved.bin" "$demo/from-dat.bin"; then
  echo "resolve: $record_ns $record_id differs from the record in portal.dat" >&2
  exit 1
fi
echo "resolve: $record_ns $record_id, $(wc -c <"$demo/resolved.bin") bytes, same as in portal.dat"

now_ns="$(date +%s%N)"
bytes_in="$(cat "$world"/*.dat | wc -c)"
bytes_out="$(tree_bytes "$dist")"
elapsed() { awk -v ns="$1" 'BEGIN { printf "%.1f s", ns / 1e9 }'; }

echo
echo "summary"
printf '  %-14s %s\n' \
  "records" "$(json_number records "$shard_json")" \
  "shards" "$(json_number shards "$shard_json")" \
  "namespaces" "$(json_number namespaces "$shard_json")" \
  "boot records" "$(json_number boot_records "$shard_json") ($(json_number boot_size "$shard_json") bytes in boot.qva)" \
  "index files" "$(json_number catalogs_size "$shard_json") bytes of catalogs, $(json_number closure_index_size "$shard_json") bytes of closure index" \
  "bytes in" "$bytes_in (portal.dat, cell.dat, local.dat)" \
  "bytes out" "$bytes_out (regular files under dist/; links not counted)" \
  "time" "$(elapsed $((now_ns - demo_ns))) demo, $(elapsed $((now_ns - started_ns))) in all (with bootstrap and build)"
echo "  tree           $dist"
