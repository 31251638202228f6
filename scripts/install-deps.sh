#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the example need.
# Runs apt-get only when something is missing; needs root (or sudo) for that.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libhts-dev libzstd-dev liblz4-dev libsnappy-dev
  libflatbuffers-dev flatbuffers-compiler
  libcli11-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libclang-rt-14-dev  # the libFuzzer runtime of the fuzz targets
  nodejs npm
  strace  # tests that delay system calls to land a signal inside them
  libacl1-dev  # a replaced output keeps the old file's access ACL (and its tests read and set ACLs)
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    # A tool may be present from another source (node and npm ship with some images).
    case "$package" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
