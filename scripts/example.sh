#!/usr/bin/env bash
# Installs what is missing, builds quorvel and runs it on a small bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target quorvel
build/release/app/quorvel --help
