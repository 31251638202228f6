#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. an optimised build: all tests (unit, end-to-end, interop) and a short benchmark run;
#   2. a build with AddressSanitizer + UndefinedBehaviorSanitizer: the unit tests.
# Build folders are reused between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

scripts/install-deps.sh

# Independent readers for the columnar interop tests (skipped where node is absent).
if command -v npm >/dev/null 2>&1; then
  (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error) ||
    echo "warning: npm ci failed; interop tests will be skipped"
fi

echo "== optimised build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs"
(cd build/release && ctest -j "$jobs" --output-on-failure --timeout 600)

echo "== benchmarks (short run)"
export QUORVEL_BENCH_QUICK=1
for bench in build/release/bench/*_bench; do
  [[ -x "$bench" ]] || continue
  echo "-- $(basename "$bench")"
  "$bench" --benchmark_min_time=0.01
done

echo "== sanitizer build"
# -O1 without debug information halves the build time of an -O2 -g build; add -g to the
# release flags below when a report needs source lines.
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_BENCH=OFF >/dev/null
cmake --build build/sanitize -j "$jobs"
(cd build/sanitize && ASAN_OPTIONS=detect_leaks=1 ctest -j "$jobs" -L unit --output-on-failure --timeout 900)

echo "== all tests passed ($root)"
