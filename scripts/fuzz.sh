#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzzing build, several at once.
#
#   scripts/fuzz.sh [--build DIR] [--time SECONDS] [--jobs N] [--corpus DIR] [--out DIR]
#                   [TARGET...] [-- LIBFUZZER_FLAG...]
#   scripts/fuzz.sh --fixed [--seed S] [--build DIR] [--jobs N] [--out DIR]
#                   [TARGET...] [-- LIBFUZZER_FLAG...]
#
# A campaign (the first form) fuzzes each target for a time, from a random seed, starting from
# its committed inputs (seed corpus and regressions).
# The fixed run (--fixed, what CI runs) gives one result for one commit: each target first
# replays every committed input, then fuzzes for the fixed number of runs its declaration gives
# (RUNS in quorvel_fuzz_target) from seed S, starting from those inputs alone and keeping no
# corpus. No limit of time decides anything (-timeout only stops a hang), and the fuzzer learns
# from edge coverage alone: compared values (value profile, comparison-guided mutations) also
# hold addresses of the stack and the heap, which move with the environment, the checkout's
# path and address-space randomisation.
#
#   --build   build folder configured with QUORVEL_BUILD_FUZZ=ON (default build/sanitize)
#   --time    seconds per target of a campaign (default 15)
#   --jobs    targets run at once (default: the number of cores)
#   --corpus  folder that keeps each target's grown corpus (<corpus>/<target>/) between
#             campaigns; without it the corpus grows in a temporary folder and is dropped
#   --out     folder of the logs and of the inputs that failed (default <build>/fuzz-out)
#   --fixed   the repeatable run described above
#   --seed    random seed of the fixed run (default 1)
#   TARGET    names as listed in <build>/fuzz_targets.tsv (default: every target)
#   flags after "--" go to every target (e.g. -runs=1000000 -jobs=1).
#
# Exits 1 when a target found a crash, a leak, a hang or ran out of memory: its log and the
# input that failed (crash-*, leak-*, timeout-*, oom-*) are kept under the output folder, and
# `<program> <input>` replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/sanitize
seconds=15
jobs=$(nproc)
corpus=""
out=""
fixed=0
seed=1
targets=()
extra=()
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --corpus) corpus=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --fixed) fixed=1; shift ;;
    --seed) seed=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ((fixed)) && [[ -n "$corpus" ]]; then
  echo "--fixed keeps no corpus: --corpus does not apply" >&2
  exit 2
fi

manifest="$build/fuzz_targets.tsv"
if [[ ! -f "$manifest" ]]; then
  echo "no $manifest: configure $build with -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_FUZZ=ON and build it" >&2
  exit 2
fi
out=${out:-$build/fuzz-out}
rm -rf "$out"
mkdir -p "$out"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
corpus=${corpus:-$scratch/corpus}

declare -A program seeds options regressions runs
names=()
while IFS= read -r line; do
  # Tab-separated, read through a separator that is not blank so that empty fields stay.
  IFS=$'\x1f' read -r name exe seed_dirs opts regression_dir fixed_runs <<<"${line//$'\t'/$'\x1f'}"
  program[$name]=$exe
  seeds[$name]=$seed_dirs
  options[$name]=$opts
  regressions[$name]=$regression_dir
  runs[$name]=$fixed_runs
  names+=("$name")
done <"$manifest"
if ((${#targets[@]} == 0)); then targets=("${names[@]}"); fi
for name in "${targets[@]}"; do
  if [[ -z "${program[$name]:-}" ]]; then echo "unknown fuzz target $name" >&2; exit 2; fi
  if [[ ! -x "${program[$name]}" ]]; then echo "$name is not built (${program[$name]})" >&2; exit 2; fi
done

# The committed input folders of a target that exist (a regression folder may not yet).
input_dirs() {
  local dir
  # shellcheck disable=SC2086  # seed folders are a space-separated list
  for dir in ${seeds[$1]} ${regressions[$1]}; do
    if [[ -d "$dir" ]]; then echo "$dir"; fi
  done
}

run_campaign() {
  local name=$1
  local work="$corpus/$name"
  local dirs
  mapfile -t dirs < <(input_dirs "$name")
  mkdir -p "$work" "$out/$name"
  # shellcheck disable=SC2086  # options are a space-separated list
  "${program[$name]}" "$work" "${dirs[@]}" ${options[$name]} \
    -max_total_time="$seconds" -timeout=25 -use_value_profile=1 -print_final_stats=1 \
    -artifact_prefix="$out/$name/" "${extra[@]}" >"$out/$name.log" 2>&1
}

# The names of a target's committed inputs that hold a comma, relative to their folders (the
# folders' own paths, which hold the checkout's, do not count).
input_names_with_comma() {
  local dir
  while IFS= read -r dir; do
    find "$dir" -type f -printf '%P\n' | grep , || true
  done < <(input_dirs "$1")
}

# Every committed input of a target, in one order on every machine, as a path relative to the
# working folder (the checkout): libFuzzer's -seed_inputs is a comma-separated list, which a
# checkout whose path holds a comma must not break.
committed_inputs() {
  local dir
  while IFS= read -r dir; do
    find "$(realpath --relative-to=. "$dir")" -type f
  done < <(input_dirs "$1") | LC_ALL=C sort
}

run_fixed() {
  local name=$1
  local log="$out/$name.log"
  local inputs
  mapfile -t inputs < <(committed_inputs "$name")
  mkdir -p "$out/$name"
  if ((${#inputs[@]} == 0)); then
    echo "$name has no committed inputs" >"$log"
    return 1
  fi
  if [[ -n "$(input_names_with_comma "$name")" ]]; then
    echo "$name: committed input names must not hold a comma (libFuzzer's -seed_inputs)" >"$log"
    return 1
  fi
  if printf '%s\n' "${inputs[@]}" | grep -q ,; then
    echo "$name: the input folders lie on a path with a comma outside $(pwd) (libFuzzer's -seed_inputs)" >"$log"
    return 1
  fi
  echo "== replaying ${#inputs[@]} committed inputs" >"$log"
  # shellcheck disable=SC2086  # options are a space-separated list
  "${program[$name]}" ${options[$name]} -timeout=25 -artifact_prefix="$out/$name/" \
    "${inputs[@]}" >>"$log" 2>&1 || return $?
  local list="$scratch/$name.inputs"
  (IFS=,; printf '%s' "${inputs[*]}") >"$list"
  echo "== fuzzing ${runs[$name]} runs from seed $seed" >>"$log"
  # shellcheck disable=SC2086
  "${program[$name]}" -seed_inputs=@"$list" -runs="${runs[$name]}" -seed="$seed" ${options[$name]} \
    -timeout=25 -use_value_profile=0 -use_cmp=0 -purge_allocator_interval=-1 -print_final_stats=1 \
    -artifact_prefix="$out/$name/" "${extra[@]}" >>"$log" 2>&1
}

if ((fixed)); then
  echo "fixed run of ${#targets[@]} targets from seed $seed, ${jobs} at once (logs in $out)"
else
  echo "fuzzing ${#targets[@]} targets for ${seconds} s each, ${jobs} at once (logs in $out)"
fi
declare -A status
running=0
pids=()
declare -A name_of
for name in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  if ((fixed)); then run_fixed "$name" & else run_campaign "$name" & fi
  name_of[$!]=$name
  pids+=($!)
  running=$((running + 1))
done
for pid in "${pids[@]}"; do
  if wait "$pid"; then status[${name_of[$pid]}]=0; else status[${name_of[$pid]}]=$?; fi
done

failed=0
printf '%-40s %6s %12s %9s %14s %14s\n' target status executions exec/s cov ft
for name in "${targets[@]}"; do
  log="$out/$name.log"
  stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -1; }
  first=$(grep -m1 -E '^#[0-9]+[[:space:]]+INITED' "$log" || true)
  last=$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE)' "$log" | tail -1 || true)
  field() { sed -n "s/.* $1: \([0-9]*\).*/\1/p" <<<"$2"; }
  printf '%-40s %6s %12s %9s %14s %14s\n' "$name" "${status[$name]}" "$(stat number_of_executed_units)" \
    "$(stat average_exec_per_sec)" "$(field cov "$first")->$(field cov "$last")" \
    "$(field ft "$first")->$(field ft "$last")"
  if [[ ${status[$name]} != 0 ]]; then failed=1; fi
done
if ((failed)); then
  for name in "${targets[@]}"; do
    [[ ${status[$name]} == 0 ]] && continue
    echo "== $name failed; end of $out/$name.log:"
    grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' "$out/$name.log" | tail -40
    echo "failing inputs: $(ls "$out/$name" 2>/dev/null | tr '\n' ' ')"
  done
  exit 1
fi
