#!/usr/bin/env bash
# Installs the Debian packages that quarvel's build, tests and benchmarks need.
# Idempotent and quick when everything is present: the package index is only
# refreshed when something has to be installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libzstd-dev libssl-dev zlib1g-dev libfmt-dev nlohmann-json3-dev
  libcli11-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
  clang-19 libclang-rt-19-dev nginx
  # The loopback S3 server of the bucket tests, and an independent client to check it.
  swift-proxy swift-object swift-container swift-account python3-swift awscli
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "bootstrap: installing ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
