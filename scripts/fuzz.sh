#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzzing build, several at once, each from its seed corpus.
#
#   scripts/fuzz.sh [--build DIR] [--time SECONDS] [--jobs N] [--corpus DIR] [--out DIR]
#                   [TARGET...] [-- LIBFUZZER_FLAG...]
#
#   --build   build folder configured with QUORVEL_BUILD_FUZZ=ON (default build/sanitize)
#   --time    seconds per target (default 15)
#   --jobs    targets run at once (default: the number of cores)
#   --corpus  folder that keeps each target's grown corpus (<corpus>/<target>/) between runs;
#             without it the corpus grows in a temporary folder and is dropped at the end
#   --out     folder of the logs and of the inputs that failed (default <build>/fuzz-out)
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
targets=()
extra=()
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --corpus) corpus=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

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

declare -A program seeds options
names=()
while IFS=$'\t' read -r name exe seed_dirs opts; do
  program[$name]=$exe
  seeds[$name]=$seed_dirs
  options[$name]=$opts
  names+=("$name")
done <"$manifest"
if ((${#targets[@]} == 0)); then targets=("${names[@]}"); fi
for name in "${targets[@]}"; do
  if [[ -z "${program[$name]:-}" ]]; then echo "unknown fuzz target $name" >&2; exit 2; fi
  if [[ ! -x "${program[$name]}" ]]; then echo "$name is not built (${program[$name]})" >&2; exit 2; fi
done

run_one() {
  local name=$1
  local work="$corpus/$name"
  mkdir -p "$work" "$out/$name"
  # shellcheck disable=SC2086  # seed folders and options are space-separated lists
  "${program[$name]}" "$work" ${seeds[$name]} ${options[$name]} \
    -max_total_time="$seconds" -timeout=25 -use_value_profile=1 -print_final_stats=1 \
    -artifact_prefix="$out/$name/" "${extra[@]}" >"$out/$name.log" 2>&1
}

echo "fuzzing ${#targets[@]} targets for ${seconds} s each, ${jobs} at once (logs in $out)"
declare -A status
running=0
pids=()
declare -A name_of
for name in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$name" &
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
