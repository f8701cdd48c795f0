#!/usr/bin/env bash
# The Windows pass: builds and installs the Windows package (scripts/windows/build.sh,
# which checks the DLL's exports), runs the client's tests cross-built for Windows under
# Wine (over a directory, and over HTTP against nginx on loopback, run on the Linux side),
# then builds the C example against the installed package and checks that under Wine it
# fetches the same bytes as `quarvel-tools resolve` on Linux, from a directory and over
# HTTP.
#   scripts/windows/test.sh
# Needs the Linux quarvel-tools (QUARVEL_LINUX_TOOLS, default build/bin/quarvel-tools; built
# if missing). Wine's prefix is kept with the dependencies' cache (see deps.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=${QUARVEL_WINDOWS_BUILD:-build-windows}
work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-windows.XXXXXX")
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "windows test: $*" >&2; exit 1; }
started=$(date +%s)

scripts/windows/build.sh "$work/package"
echo "== the client's tests, cross-built =="
cmake --build "$build" -j"$(nproc)" --target quarvel_client_tests

cache=${QUARVEL_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quarvel-windows}
export WINEPREFIX="$cache/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows test: creating Wine's prefix in $WINEPREFIX" >&2
  "$wine" wineboot --init >/dev/null 2>&1 || true
fi
wine_version=$("$wine" --version)

# nginx on loopback, as the tests' own (NginxServer) configure it.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/http" "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 512; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    root $work/http;
    disable_symlinks off;
  }
}
CONF
/usr/sbin/nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
url="http://127.0.0.1:$port"

echo "== the client's tests under $wine_version =="
# Left out here (README, Windows): three cases whose expectations are spelled the POSIX way
# (paths with '/', per-id symbolic links, copy_file over an existing file, ~/.aws under
# $HOME).
left_out="TreeFiles.ListEveryFileOfATreeOfEitherLayout:TreeClosureIndex.ADamagedOrSwappedFileIsRefusedNamingIt"
left_out="$left_out:S3ConfigTest.MissingCredentialsAreAnErrorNamingWhereTheyWereLookedFor"
QUARVEL_TEST_HTTP_ROOT="Z:$work/http" QUARVEL_TEST_HTTP_URL="$url" \
  "$wine" "$build/bin/quarvel_client_tests.exe" "--gtest_filter=-$left_out" 2>&1 | tr -d '\r' >"$work/tests.log" || true
grep -E '^\[  (PASSED|SKIPPED|FAILED) +\]|^\[==========\]' "$work/tests.log" || true
# The run must reach its own summary: a test program that dies (Wine's exit status does
# not always say so) stops before it, and a "PASSED" line may be a child process's.
running=$(grep -m1 -oE '^\[==========\] Running [0-9]+ tests? from [0-9]+ test suites?' "$work/tests.log" |
  sed -E 's/.*Running ([0-9]+ tests? from [0-9]+ test suites?)/\1/')
if [ -z "$running" ] || ! grep -q "^\[==========\] $running ran" "$work/tests.log" ||
  grep -q '^\[  FAILED  \]' "$work/tests.log"; then
  cat "$work/tests.log" >&2
  fail "the client's tests failed under Wine (or stopped before their end)"
fi

echo "== the C example, built against the installed Windows package =="
cmake -S examples/c_only -B "$work/c_only" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/package" >/dev/null
cmake --build "$work/c_only" >/dev/null
example="$work/c_only/fetch_record_c_only.exe"
cp "$work/package/bin/quarvel-client.dll" "$work/c_only/"

tools=${QUARVEL_LINUX_TOOLS:-build/bin/quarvel-tools}
if [ ! -x "$tools" ]; then
  echo "windows test: building $tools for the comparison" >&2
  cmake --build "$(dirname "$(dirname "$tools")")" --target quarvel-tools >/dev/null
fi
"$tools" gen-world --output-dir "$work/world" --size 300KB --progress never >/dev/null
"$tools" dat-shard --output-dir "$work/http/dist" --progress never --eor-portal "$work/world/portal.dat" \
  --eor-cell "$work/world/cell.dat" --eor-local "$work/world/local.dat" >/dev/null
keys=("eor/portal 0x0E000002")
for ns in eor/portal eor/cell eor/local; do
  id=$("$tools" catalog dump "$work/http/dist/manifest/${ns/\//-}.bin" --namespace "$ns" | tail -n 1 | awk '{print $1}')
  [ -n "$id" ] || fail "no record in the $ns catalog"
  keys+=("$ns $id")
done
checked=0
for dist in "Z:$work/http/dist" "$url/dist"; do
  for key in "${keys[@]}"; do
    read -r ns id <<<"$key"
    "$tools" resolve "$work/http/dist" "$ns" "$id" --output "$work/want.bin"
    rm -f "$work/got.bin"
    "$wine" "$example" "$dist" "$ns" "$id" "Z:$work/got.bin" || fail "$dist $ns $id: exit $?"
    cmp -s "$work/want.bin" "$work/got.bin" || fail "$dist $ns $id: bytes differ from resolve"
    checked=$((checked + 1))
  done
done
echo "windows: the C example fetched $checked records under Wine, each the same bytes as resolve"
echo "windows: $(grep -c '^\[       OK \]' "$work/tests.log" || true) tests passed under $wine_version; the pass took $(($(date +%s) - started)) s"
