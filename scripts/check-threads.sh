#!/usr/bin/env bash
# Checks that no thread of the tool can outlive its run unseen.
#
# The tool's threads are started through helper/named_thread.hpp: a handle dropped without a join
# ends the process at once, and a thread that has ended without a join is reported as a leak by the
# thread sanitizer when the process ends. A detached thread escapes both: the sanitizer reports
# neither a thread that still runs at the end of the process nor a detached one (the tool's own
# signal thread is both, by design). So in the tool's sources a thread is started only through a
# handle that must be joined, and only these may detach one or start one of their own:
#   helper/include/helper/named_thread.hpp  a handle leaves its thread to the end of a failed run
#   helper/src/interrupt.cpp                the signal thread, which lives as long as the process
#   helper/src/spinner.cpp, helper/include/helper/spinner.hpp
#                                           the progress line's ticker, joined when it finishes
# Prints each other use and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# The tool's sources: the modules' code and headers and the example data generator (not their
# tests, benchmarks or fuzz targets).
mapfile -t sources < <(git ls-files -- '*/src/*' '*/include/*' 'examples/*' |
  grep -E '\.(c|cc|cpp|h|hpp)$' | grep -vE '^(testing|bench)/|/tests/|/fuzz/')
if ((${#sources[@]} == 0)); then
  echo "thread check: no sources found"
  exit 1
fi

# A thread of its own (std::thread or std::jthread objects, pthread_create) and a detached thread.
starts='std::j?thread\b(?!::)|\bpthread_create\b'
detaches='\.detach\s*\(|\bpthread_detach\b|PTHREAD_CREATE_DETACHED'
may_detach='^(helper/include/helper/named_thread\.hpp|helper/src/interrupt\.cpp)$'
may_start="$may_detach|^(helper/src/spinner\.cpp|helper/include/helper/spinner\.hpp)$"

# Comment lines are not code.
faults=0
for file in "${sources[@]}"; do
  if [[ ! $file =~ $may_start ]]; then
    while IFS= read -r hit; do
      echo "thread check: $file:${hit%%:*}: a thread started outside helper::named_thread: ${hit#*:}"
      faults=$((faults + 1))
    done < <(grep -nP "$starts" "$file" | grep -vP '^\d+:\s*//' || true)
  fi
  if [[ ! $file =~ $may_detach ]]; then
    while IFS= read -r hit; do
      echo "thread check: $file:${hit%%:*}: a detached thread, which may outlive its run unseen: ${hit#*:}"
      faults=$((faults + 1))
    done < <(grep -nP "$detaches" "$file" | grep -vP '^\d+:\s*//' || true)
  fi
done
if ((faults > 0)); then
  echo "thread check: $faults fault(s): start threads through helper::named_thread::spawn and join them" \
    "(leave_to_the_end_of_the_process only on a run that fails)"
  exit 1
fi
echo "thread check: ${#sources[@]} source files, every thread joined or left to the end by its handle"
