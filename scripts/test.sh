#!/usr/bin/env bash
# The tests: installs what is missing, builds the libraries, the tools and every test with
# AddressSanitizer and UndefinedBehaviorSanitizer into build-test/ (Debug), and runs every
# test through CTest, so a memory error, a leak or undefined behaviour fails the test that
# meets it. Arguments go to CMake. The main job's Release build in build/ is not touched.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
# The shared C library is checked from the Release build (scripts/check_examples.sh).
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_SANITIZE=ON \
  -DQUARVEL_BUILD_BENCH=OFF -DQUARVEL_BUILD_SHARED_CLIENT=OFF "$@"
cmake --build build-test -j"$(nproc)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-test --output-on-failure -j"$(nproc)"
