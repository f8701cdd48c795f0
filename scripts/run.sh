#!/usr/bin/env bash
# The main job. Builds quarvel-tools and runs it with the arguments given
# (with none: its --help).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target quarvel-tools >/dev/null
if [ "$#" -eq 0 ]; then
  set -- --help
fi
exec build/bin/quarvel-tools "$@"
