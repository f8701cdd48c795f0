#!/usr/bin/env bash
# Builds the libFuzzer targets (clang tree build-fuzz, configured on first use) and runs them.
#
#   fuzz/run.sh [SECONDS] [TARGET...]   fuzz every (or each named) target for SECONDS
#                                        (default 60) on a working copy of its corpus in
#                                        build-fuzz/fuzz-work/<target>; new inputs stay there.
#   fuzz/run.sh --smoke                  every target on its committed corpus for
#                                        QUARVEL_FUZZ_SMOKE_SECONDS (default 5, at most 20).
#
# Targets run one after another with inputs up to 1 MiB. Per target it prints the
# executions, the final coverage (cov: edges, ft: features) and the findings (crash,
# leak, timeout and oom files, kept in build-fuzz/fuzz-work/<target>/findings). The exit
# status is nonzero when any target found something.
# Environment: QUARVEL_FUZZ_BUILD (build directory), QUARVEL_FUZZ_CXX (default clang++-19),
# QUARVEL_FUZZ_FLAGS (more libFuzzer flags, e.g. "-len_control=0": libFuzzer otherwise
# lets input lengths grow slowly towards the 1 MiB cap, and a target that keeps finding
# coverage in small inputs may never try a large one in a 10-minute run).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUARVEL_FUZZ_BUILD:-$root/build-fuzz}"
cxx="${QUARVEL_FUZZ_CXX:-clang++-19}"

smoke=0
seconds=60
if [ "${1:-}" = "--smoke" ]; then
  smoke=1
  seconds="${QUARVEL_FUZZ_SMOKE_SECONDS:-5}"
  if [ "$seconds" -gt 20 ]; then seconds=20; fi
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$cxx" -DQUARVEL_FUZZ=ON \
    -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target quarvel_fuzz -j"$(nproc)"

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for source in "$root"/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

failed=0
printf '%-28s %12s %8s %8s %s\n' target executions cov ft findings
for target in "${targets[@]}"; do
  binary="$build/bin/$target"
  seeds="$root/fuzz/corpus/$target"
  if [ ! -x "$binary" ] || [ ! -d "$seeds" ]; then
    echo "$target: no such target (or no corpus in fuzz/corpus)" >&2
    failed=1
    continue
  fi
  work="$build/fuzz-work/$target"
  mkdir -p "$work/corpus" "$work/findings"
  if [ "$smoke" -eq 1 ]; then
    # New inputs go to a throwaway directory; the committed corpus is only read.
    rm -rf "$work/corpus" "$work/findings"
    mkdir -p "$work/corpus" "$work/findings"
  else
    cp -n "$seeds"/* "$work/corpus/" 2>/dev/null || true
  fi
  status=0
  "$binary" -max_total_time="$seconds" -max_len=1048576 -malloc_limit_mb=2048 \
    -rss_limit_mb=4096 -timeout=10 -print_final_stats=1 ${QUARVEL_FUZZ_FLAGS:-} \
    -artifact_prefix="$work/findings/" "$work/corpus" "$seeds" >"$work/log" 2>&1 || status=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n1)"
  cov="$(grep -o 'cov: [0-9]*' "$work/log" | tail -n1 | cut -d' ' -f2)"
  ft="$(grep -o 'ft: [0-9]*' "$work/log" | tail -n1 | cut -d' ' -f2)"
  findings="$(find "$work/findings" -type f | sort | tr '\n' ' ')"
  printf '%-28s %12s %8s %8s %s\n' "$target" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${findings:-none}"
  if [ "$status" -ne 0 ] || [ -n "$findings" ]; then
    failed=1
    echo "  $target exited with $status; log: $work/log" >&2
    grep -m3 -E 'ERROR|SUMMARY|deadly' "$work/log" | sed 's/^/  /' >&2 || true
  fi
done
exit "$failed"
