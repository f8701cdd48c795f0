#!/usr/bin/env bash
# Builds the C example without CMake, from the pkg-config file of an installed quarvel:
#   examples/build_with_pkg_config.sh PREFIX [OUTPUT]
# It links the shared C library, libquarvel-client.so, with the C compiler and the
# library's own flags only; the program finds the library through an rpath to PREFIX.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 PREFIX [OUTPUT]" >&2
  exit 2
fi
prefix=$1
output=${2:-fetch_record_c}
here=$(cd "$(dirname "$0")" && pwd)
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib64/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
libdir=$(pkg-config --variable=libdir quarvel-client)

# shellcheck disable=SC2046  # the flags are meant to be split
cc -std=c99 -Wall -Wextra -pedantic-errors -o "$output" "$here/fetch_record.c" \
  $(pkg-config --cflags --libs quarvel-client) -Wl,-rpath,"$libdir"
