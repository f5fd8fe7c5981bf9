#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz": clang 14, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for the given number of seconds, 10 by default:
#   scripts/fuzz.sh [seconds] [target...]
# Each target starts from its seeds in fuzz/corpus/<target>/, copied to a temporary folder so
# that a run never changes the repository. Any crash, sanitizer report, hang or broken property
# fails the run; the input that caused it is kept in build/fuzz/findings/<target>/ and replays
# with: build/fuzz/fuzz/<target> <that file>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds] [target...]" >&2
  exit 2
fi
shift $(($# > 0 ? 1 : 0))
scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
findings=build/fuzz/findings
failed=()
printf '%-24s %12s %10s %8s\n' target runs exec/s corpus
for target in "${targets[@]}"; do
  binary="build/fuzz/fuzz/$target"
  [[ -x "$binary" ]] || { echo "fuzz: no target $target" >&2; exit 2; }
  cp -R "fuzz/corpus/$target" "$work/$target"
  mkdir -p "$findings/$target"
  options=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$findings/$target/")
  if [[ -f "fuzz/dict/$target.dict" ]]; then options+=(-dict="fuzz/dict/$target.dict"); fi
  log="$work/$target.log"
  if "$binary" "${options[@]}" "$work/$target" >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")"
    printf '%-24s %12s %10s %8s\n' "$target" "$runs" "$rate" "$(ls "$work/$target" | wc -l)"
  else
    printf '%-24s %s\n' "$target" "FAILED"
    tail -n 40 "$log" >&2
    failed+=("$target")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]} (inputs in $findings/)" >&2
  exit 1
fi
