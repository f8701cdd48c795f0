#!/usr/bin/env bash
# Builds the C example without CMake, from the pkg-config file of an installed quarvel:
#   examples/build_with_pkg_config.sh PREFIX [OUTPUT]
# The libraries are static, so --static brings in what they link (zstd, libcurl,
# libcrypto, zlib, fmt, spdlog and the C++ runtime).
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 PREFIX [OUTPUT]" >&2
  exit 2
fi
prefix=$1
output=${2:-fetch_record_c}
here=$(cd "$(dirname "$0")" && pwd)
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib64/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"

# shellcheck disable=SC2046  # the flags are meant to be split
cc -std=c99 -Wall -Wextra -o "$output" "$here/fetch_record.c" \
  $(pkg-config --cflags --libs --static quarvel-client)
