#!/usr/bin/env bash
# Builds the Windows (x86_64, mingw-w64) dependencies of the client library from Debian's
# own source packages, into a prefix cached on this machine, and prints that prefix as the
# last line of stdout:
#   zlib, zstd, fmt, OpenSSL (libcrypto: the same crypto code as on Linux), nghttp2 (HTTP/2)
#   and curl (TLS through Schannel, so that Windows' certificate store applies), all
#   static; nlohmann-json's headers and GoogleTest (for the tests) from Debian's packages.
#
#   scripts/windows/deps.sh [--refresh | --check]
#
# --check builds, installs and fetches nothing: it exits 0 when the prefix of the versions
# already fetched is complete (CI runs the Windows pass then), 1 otherwise.
#
# The sources come through `apt-get source` with a private deb-src list (the system's apt
# configuration is left alone); the lists and the downloaded sources are kept with the
# cache, so that a rerun needs no network and builds the same versions. --refresh fetches
# both again (and so picks up Debian's newer revisions, built into a new prefix).
#
# The prefix's name is a digest of the packages' versions, the compiler's version and the
# recipe (`recipe` below: raise it when a build option changes), so a change of any of them
# builds a new prefix beside the old ones; a complete prefix is reused as it is (a rerun
# takes a few seconds), and an interrupted build goes on from the package it stopped at. Cache directory:
# $QUARVEL_WINDOWS_CACHE, else $XDG_CACHE_HOME/quarvel-windows, else ~/.cache/quarvel-windows.
# Build logs are in <cache>/logs/.
set -euo pipefail
recipe=1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
refresh=0
check=0
for arg in "$@"; do
  case "$arg" in
    --refresh) refresh=1 ;;
    --check) check=1 ;;
    *) echo "usage: scripts/windows/deps.sh [--refresh | --check]" >&2; exit 2 ;;
  esac
done

say() { echo "deps: $*" >&2; }
fail() { echo "deps: $*" >&2; exit 1; }

# The build machine's tools: the cross compiler, Wine for the tests, and what apt-get source
# and the dependencies' builds run.
host_packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
               wine64 dpkg-dev cmake ninja-build make perl xz-utils pkg-config
               nlohmann-json3-dev googletest)
missing=()
[ "$check" -eq 0 ] || host_packages=()
for p in "${host_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  say "installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

cache=${QUARVEL_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quarvel-windows}
if [ "$check" -eq 1 ]; then
  for s in zlib libzstd fmtlib openssl nghttp2 curl; do
    ls "$cache/sources/$s/"*.dsc >/dev/null 2>&1 || exit 1
  done
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || exit 1
  ls "$cache/apt/lists/"*Sources* >/dev/null 2>&1 || exit 1
fi
mkdir -p "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial" "$cache/apt/sources" \
         "$cache/logs"
cache=$(cd "$cache" && pwd)

# deb-src entries for the archives the system installs from (Debian 12), in a private
# directory; apt reads no other list with these options.
cat >"$cache/apt/sources/debian-src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_options=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$cache/apt/sources"
             -o "Dir::State::Lists=$cache/apt/lists" -o "Dir::Cache=$cache/apt/cache"
             -o "APT::Sandbox::User=root" -o "Debug::NoLocking=true")
if [ "$refresh" -eq 1 ] || ! ls "$cache/apt/lists/"*Sources* >/dev/null 2>&1; then
  say "fetching Debian's source lists"
  apt-get "${apt_options[@]}" -qq update >&2
fi

# The source package of each dependency, in build order (curl last: it links zlib and
# nghttp2).
sources=(zlib libzstd fmtlib openssl nghttp2 curl)
[ "$refresh" -eq 0 ] || rm -rf "$cache/sources"
declare -A version dsc
for s in "${sources[@]}"; do
  mkdir -p "$cache/sources/$s"
  if ! ls "$cache/sources/$s/"*.dsc >/dev/null 2>&1; then
    # The newest version the lists name whose files the archive still serves (a mirror may
    # lack a revision its lists announce).
    for v in $(apt-cache "${apt_options[@]}" showsrc "$s" 2>/dev/null | awk '/^Version:/ {print $2}' |
               sort -u -V -r); do
      if (cd "$cache/sources/$s" && apt-get "${apt_options[@]}" -qq source --download-only "$s=$v" \
            >>"$cache/logs/fetch.log" 2>&1); then
        break
      fi
      say "$s $v: not served, trying an older one"
      rm -f "$cache/sources/$s/"*
    done
  fi
  dsc[$s]=$(ls "$cache/sources/$s/"*.dsc 2>/dev/null | head -n 1)
  [ -n "${dsc[$s]}" ] || fail "could not fetch the source of $s: see $cache/logs/fetch.log"
  version[$s]=$(awk '/^Version:/ {print $2; exit}' "${dsc[$s]}")
done
cxx=x86_64-w64-mingw32-g++-posix
{
  for s in "${sources[@]}"; do echo "$s ${version[$s]}"; done
  echo "nlohmann-json3-dev $(dpkg-query -W -f='${Version}' nlohmann-json3-dev)"
  echo "googletest $(dpkg-query -W -f='${Version}' googletest)"
  echo "compiler $($cxx -dumpfullversion) ($(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix))"
  echo "recipe $recipe"
} >"$cache/versions.new"
key=$(sha256sum "$cache/versions.new" | cut -c1-12)
prefix="$cache/prefix-$key"
if [ "$check" -eq 1 ]; then
  rm -f "$cache/versions.new"
  [ -f "$prefix/.complete" ] && { echo "$prefix"; exit 0; }
  exit 1
fi
if [ -f "$prefix/.complete" ]; then
  say "cached: $prefix"
  rm -f "$cache/versions.new"
  echo "$prefix"
  exit 0
fi

say "building into $prefix (logs in $cache/logs):"
sed 's/^/  /' "$cache/versions.new" >&2
started=$(date +%s)
rm -rf "$cache/work"
mkdir -p "$prefix/include" "$prefix/lib" "$cache/work"
mv "$cache/versions.new" "$prefix/versions.txt"
toolchain=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release
           -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF
           -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
jobs=$(nproc)

# unpack SOURCE: unpacks the source package (Debian's patches applied) into the work
# directory and prints its directory.
unpack() {
  local s=$1
  step "$s" dpkg-source -x "${dsc[$s]}" "$cache/work/$s"
  echo "$cache/work/$s"
}

# step NAME COMMAND...: runs a build step with its output in the package's log.
step() {
  local s=$1
  shift
  "$@" >>"$cache/logs/$s.log" 2>&1 || fail "$s: '$*' failed: see $cache/logs/$s.log"
}

build() {
  local s=$1 t0 dir
  [ -f "$prefix/.built-$s" ] && return 0
  t0=$(date +%s)
  : >"$cache/logs/$s.log"
  dir=$(unpack "$s")
  [ -d "$dir" ] || fail "$s: no source directory after apt-get source"
  case "$s" in
    zlib)
      # Debian's source has no Windows makefile; the library is its top-level C files.
      (cd "$dir" && step "$s" x86_64-w64-mingw32-gcc-posix -O2 -c adler32.c compress.c crc32.c \
        deflate.c gzclose.c gzlib.c gzread.c gzwrite.c infback.c inffast.c inflate.c inftrees.c \
        trees.c uncompr.c zutil.c)
      step "$s" x86_64-w64-mingw32-ar rcs "$prefix/lib/libz.a" "$dir/"*.o
      cp "$dir/zlib.h" "$dir/zconf.h" "$prefix/include/"
      ;;
    libzstd)
      step "$s" cmake -S "$dir/build/cmake" -B "$dir/_build" "${toolchain[@]}" -DZSTD_BUILD_SHARED=OFF \
        -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_LEGACY_SUPPORT=OFF
      step "$s" cmake --build "$dir/_build" -j"$jobs"
      step "$s" cmake --install "$dir/_build"
      ;;
    fmtlib)
      step "$s" cmake -S "$dir" -B "$dir/_build" "${toolchain[@]}" -DFMT_TEST=OFF -DFMT_DOC=OFF
      step "$s" cmake --build "$dir/_build" -j"$jobs"
      step "$s" cmake --install "$dir/_build"
      ;;
    openssl)
      # libcrypto is what the client uses (digests, Ed25519); no-shared keeps it static.
      (cd "$dir" && step "$s" ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- \
        no-shared no-tests --prefix="$prefix" --libdir=lib)
      step "$s" make -C "$dir" -j"$jobs" CC=x86_64-w64-mingw32-gcc-posix build_libs
      step "$s" make -C "$dir" install_dev
      ;;
    nghttp2)
      # Its clock on Windows is GetTickCount64 (Windows 7's API level shows it): Debian's
      # patched 1.52 would take winpthread's clock_gettime first, whose fallback it leaves
      # undefined where GetTickCount64 exists.
      step "$s" cmake -S "$dir" -B "$dir/_build" "${toolchain[@]}" -DENABLE_LIB_ONLY=ON \
        -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
        -DCMAKE_C_FLAGS=-D_WIN32_WINNT=0x0601 -DHAVE_CLOCK_GETTIME=0
      step "$s" cmake --build "$dir/_build" -j"$jobs"
      step "$s" cmake --install "$dir/_build"
      ;;
    curl)
      # Schannel for TLS; HTTP/2 through nghttp2; no LDAP, SSH, IDN or PSL, which the client
      # never uses.
      step "$s" cmake -S "$dir" -B "$dir/_build" "${toolchain[@]}" -DBUILD_CURL_EXE=OFF \
        -DBUILD_TESTING=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DUSE_NGHTTP2=ON \
        -DNGHTTP2_INCLUDE_DIR="$prefix/include" -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
        -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB -DCURL_ZLIB=ON -DCURL_DISABLE_LDAP=ON \
        -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DENABLE_MANUAL=OFF
      step "$s" cmake --build "$dir/_build" -j"$jobs"
      step "$s" cmake --install "$dir/_build"
      ;;
  esac
  rm -rf "$dir" "$cache/work/"*
  touch "$prefix/.built-$s"
  say "$(printf '%-8s %-24s %4d s' "$s" "${version[$s]}" $(($(date +%s) - t0)))"
}

for s in "${sources[@]}"; do build "$s"; done

if [ ! -f "$prefix/.built-googletest" ]; then
  # nlohmann-json: header-only, Debian's header and package files as they are.
  t0=$(date +%s)
  cp -r /usr/include/nlohmann "$prefix/include/"
  mkdir -p "$prefix/share/cmake"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  # GoogleTest and GoogleMock for the tests, from the source Debian ships with libgtest-dev.
  : >"$cache/logs/googletest.log"
  step googletest cmake -S /usr/src/googletest -B "$cache/work/googletest" "${toolchain[@]}" \
    -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
  step googletest cmake --build "$cache/work/googletest" -j"$jobs"
  step googletest cmake --install "$cache/work/googletest"
  rm -rf "$cache/work"
  touch "$prefix/.built-googletest"
  say "$(printf '%-8s %-24s %4d s' googletest "(and nlohmann-json)" $(($(date +%s) - t0)))"
fi

touch "$prefix/.complete"
say "built in $(($(date +%s) - started)) s: $prefix"
echo "$prefix"
