#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. an optimised build: all tests (unit, end-to-end, interop) and a short benchmark run;
#   2. a build with AddressSanitizer + UndefinedBehaviorSanitizer and the libFuzzer targets:
#      the unit tests, then every fuzz target's committed inputs replayed and a short fuzzing
#      run of a fixed number of runs from a fixed seed (one commit, one result);
#   3. a ThreadSanitizer build of the tool and of the multi-threaded tests: align and reformat
#      with 6 threads on the example dataset, both interrupted while they work and both writing
#      into a reader that goes away early, and those tests; every thread of those runs watched
#      (testing/thread_watch/), and before the build a check of the tool's sources for a thread
#      started or detached outside helper::named_thread (scripts/check-threads.sh).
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
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build/release -j "$jobs"
(cd build/release && ctest -j "$jobs" --no-tests=error --output-on-failure --timeout 600)

echo "== benchmarks (short run)"
export QUORVEL_BENCH_QUICK=1
for bench in build/release/bench/*_bench; do
  [[ -x "$bench" ]] || continue
  echo "-- $(basename "$bench")"
  "$bench" --benchmark_min_time=0.01
done

echo "== sanitizer build"
# -O1 without debug information halves the build time of an -O2 -g build; add -g to the
# release flags below when a report needs source lines. The fuzz targets share the build: its
# code carries their coverage instrumentation, which the unit tests run through unused.
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_FUZZ=ON -DQUORVEL_BUILD_BENCH=OFF -DQUORVEL_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
(cd build/sanitize && ASAN_OPTIONS=detect_leaks=1 ctest -j "$jobs" -L unit --no-tests=error --output-on-failure --timeout 900)

echo "== fuzzing (every target: its committed inputs, then a fixed number of runs from seed 1)"
scripts/fuzz.sh --fixed --seed 1 --build build/sanitize --jobs "$jobs"

echo "== thread-sanitizer build"
# The sanitizer reports neither a detached thread nor one still running at the end of the
# process: every thread of the tool must be owned by a handle that is joined. Its sources are
# checked here, its runs below.
scripts/check-threads.sh
tsan_tests=(quorvel_helper_channel_test quorvel_helper_named_thread_test quorvel_pod5_dataset_test
            quorvel_columnar_parquet_reader_test quorvel_columnar_parquet_chunk_reader_test
            quorvel_columnar_ipc_reader_test quorvel_reformat_alignment_loader_test
            quorvel_app_align_e2e_test quorvel_app_reformat_e2e_test quorvel_examples_example_e2e_test)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DQUORVEL_SANITIZE_THREAD=ON -DQUORVEL_BUILD_BENCH=OFF -DQUORVEL_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build/tsan -j "$jobs" --target quorvel quorvel_example_data quorvel_thread_watch "${tsan_tests[@]}"
# A report ends the process at once with status 66, which fails the run or the test. The tool
# ends through _exit, where the sanitizer runs its end-of-process checks: a thread left
# unjoined is reported there, with the same status.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
tsan_run=build/tsan/threads-example
rm -rf "$tsan_run"
mkdir -p "$tsan_run"
# Every run of the tool here has its threads watched (testing/thread_watch/, see
# scripts/check-threads.sh): each must have been started by helper::named_thread and joined,
# or be one of the threads left to the end of the process by design, named here; a thread
# started otherwise (thrd_create, a raw clone, a thread of the C library's own) is a fault.
thread_log=$tsan_run/threads.log
watch=(LD_PRELOAD="$root/build/tsan/testing/libquorvel_thread_watch.so" QUORVEL_THREAD_WATCH_LOG="$thread_log"
       QUORVEL_THREAD_WATCH_LEFT_TO_THE_END=signals,signal-waits,deadline-line,progress-tick)
thread_watch_faults() {  # the faults of the last run watched, one a line; a run that wrote no report is one
  if ! grep -q "^threads: " "$thread_log" 2>/dev/null; then
    echo "thread watch: no report (the run did not end by exit or _exit)"
    return
  fi
  sed -n "s/^fault: /thread watch: /p" "$thread_log"
}
require_watched_threads() {  # <what>: fails on a fault of the thread watch in the last run watched
  local faults
  faults=$(thread_watch_faults)
  if [[ -n $faults ]]; then
    echo "$faults"
    echo "$1: a thread of the tool started or detached outside helper::named_thread"
    exit 1
  fi
}
rm -f "$thread_log"
env "${watch[@]}" build/tsan/examples/quorvel_example_data "$tsan_run/data" --reads 24 --bases 200 \
  --reads-per-pod5 8 >/dev/null
require_watched_threads "example data"
rm -f "$thread_log"
env "${watch[@]}" build/tsan/app/quorvel align -b "$tsan_run/data/reads.bam" -p "$tsan_run/data" \
  -k "$tsan_run/data/kmer_levels.txt" -o "$tsan_run/alignments.parquet" -a both -l 3 -t 6 --queue-size 4 \
  --output-batch-size 5
require_watched_threads "align"
for shape in nested.parquet melted.tsv; do
  rm -f "$thread_log"
  env "${watch[@]}" build/tsan/app/quorvel reformat -a "$tsan_run/alignments.parquet" -o "$tsan_run/$shape" \
    --alignment-type reference -m GGAC --output-shape "${shape%.*}" -t 6 --queue-size 4 --input-chunk-size 3 \
    --output-batch-size 5
  require_watched_threads "reformat to $shape"
done
# Runs ended by a signal: every thread ends and is joined (no report, not even a thread leak, and
# nothing from the thread watch), the temporary output is gone, the status is the signal's.
# The runs work on a larger dataset, long enough under ThreadSanitizer.
rm -f "$thread_log"
env "${watch[@]}" build/tsan/examples/quorvel_example_data "$tsan_run/large" --reads 400 --bases 2000 >/dev/null
require_watched_threads "example data"
check_ended_run() {  # <what> <status> <expected status>: its standard error in ended.err
  local what=$1 status=$2 expected=$3 faults=() deadline="" kind fault
  local err=$tsan_run/ended.err
  # The line the stop deadline writes: a thread did not end in time. The threads that had ended
  # by then but were not yet joined are reported as leaked along with it.
  if grep -q "^Threads still busy [0-9]* s after the stop request were left to the end of the process$" "$err"; then
    deadline=yes
    faults+=("ended by the stop deadline: a thread did not stop in time")
  fi
  while read -r kind; do
    [[ -n $deadline && $kind == "thread leak" ]] && continue
    faults+=("ThreadSanitizer: $kind")
  done < <(grep -o "WARNING: ThreadSanitizer: [a-z -]*[a-z]" "$err" | sed "s/^WARNING: ThreadSanitizer: //" | sort -u)
  if ((${#faults[@]} == 0)) && grep -q ThreadSanitizer "$err"; then
    faults+=("ThreadSanitizer output (above)")
  fi
  while read -r fault; do
    faults+=("$fault")
  done < <(thread_watch_faults)
  [[ $status -eq $expected ]] || faults+=("status $status (expected $expected)")
  compgen -G "$tsan_run/.*.tmp-*" >/dev/null && faults+=("a temporary output file was left")
  if ((${#faults[@]})); then
    cat "$err"
    for fault in "${faults[@]}"; do echo "$what: $fault"; done
    exit 1
  fi
}
interrupt_tsan_run() {  # <signal> <status> <output name> <command...>
  local signal=$1 expected=$2 name=$3 status=0
  shift 3
  # The signal at its default disposition, whatever this script inherited: a background job
  # started without job control ignores SIGINT and SIGQUIT, and so does everything it starts.
  rm -f "$thread_log"
  env --default-signal="$signal" "${watch[@]}" "$@" 2>"$tsan_run/ended.err" &
  local pid=$!
  # The temporary output appears once the run has started working.
  for _ in $(seq 600); do
    compgen -G "$tsan_run/.$name.tmp-*" >/dev/null && break
    sleep 0.1
  done
  sleep 0.5
  kill -s "$signal" "$pid"
  wait "$pid" || status=$?
  check_ended_run "interrupted run ($signal)" "$status" "$expected"
}
interrupt_tsan_run INT 130 interrupted.parquet build/tsan/app/quorvel align -b "$tsan_run/large/reads.bam" \
  -p "$tsan_run/large" -k "$tsan_run/large/kmer_levels.txt" -o "$tsan_run/interrupted.parquet" -a both -l 3 -t 6
interrupt_tsan_run TERM 143 interrupted.tsv build/tsan/app/quorvel reformat -a "$tsan_run/alignments.parquet" \
  -o "$tsan_run/interrupted.tsv" --alignment-type reference -m A --output-shape melted -s interpolate \
  --target-size 5000 -t 6 --input-chunk-size 1
# SIGPIPE has a handler on the run's threads that passes it on to the signal thread.
interrupt_tsan_run PIPE 141 interrupted.json build/tsan/app/quorvel align -b "$tsan_run/large/reads.bam" \
  -p "$tsan_run/large" -k "$tsan_run/large/kmer_levels.txt" -o "$tsan_run/interrupted.json" -a both -l 3 -t 6
# A reader that goes away early: an output written directly to standard output (a link to
# /dev/stdout, see README) read by `head -c 100`. The output is far larger than a pipe holds, so
# a write finds the reader gone: SIGPIPE on a run's thread ends the run with 141 (its reader did
# not get every byte), with no report and no temporary file.
piped_tsan_run() {  # <output name> <command...>: the command writes to $tsan_run/<output name>
  local name=$1 statuses
  shift
  ln -sfn /dev/stdout "$tsan_run/$name"
  rm -f "$thread_log"
  env --default-signal=PIPE "${watch[@]}" "$@" 2>"$tsan_run/ended.err" | head -c 100 >/dev/null && true
  statuses=("${PIPESTATUS[@]}")
  check_ended_run "run into a reader that went away (| head -c 100)" "${statuses[0]}" 141
}
piped_tsan_run piped.json build/tsan/app/quorvel align -b "$tsan_run/large/reads.bam" -p "$tsan_run/large" \
  -k "$tsan_run/large/kmer_levels.txt" -o "$tsan_run/piped.json" -f -a both -l 3 -t 6
piped_tsan_run piped.tsv build/tsan/app/quorvel reformat -a "$tsan_run/alignments.parquet" -o "$tsan_run/piped.tsv" -f \
  --alignment-type reference -m A --output-shape melted -s interpolate --target-size 5000 -t 6 --input-chunk-size 1
# The multi-threaded tests, picked by name: a test renamed or removed would drop out unseen, so
# the stage checks that its pattern picks as many as it should (update the count with the
# pattern or the tests).
tsan_pattern='Channel\.|NamedThread(DeathTest)?\.|ParquetChunkReader\.|SharedChunkRows|Pod5DatasetThreadSafe\.|ThreadsShareOneReader|AlignE2E\.(SingleAndMulti|MultiThreaded)|ReformatE2E\.(EveryStrategy|QueryAlignment)|ExampleData\.SeveralPod5'
tsan_expected_tests=33
tsan_picked=$(cd build/tsan && ctest -N -R "$tsan_pattern" | sed -n 's/^Total Tests: //p')
if [[ $tsan_picked != "$tsan_expected_tests" ]]; then
  echo "thread-sanitizer stage: the pattern picks ${tsan_picked:-no} tests, $tsan_expected_tests expected" \
    "(a test renamed, removed or added?)"
  exit 1
fi
(cd build/tsan && ctest -j "$jobs" --no-tests=error --output-on-failure --timeout 900 -R "$tsan_pattern")

echo "== all tests passed ($root)"
