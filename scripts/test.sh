#!/usr/bin/env bash
# Builds and runs the whole test suite: the debug build, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer. Pass preset names to run only those
# (for example: scripts/test.sh debug).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
presets=("$@")
if ((${#presets[@]} == 0)); then presets=(debug asan); fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
for preset in "${presets[@]}"; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  # Memory figures under the sanitizers say nothing about the program, so the soak runs are
  # left to the plain builds.
  if [[ "$preset" == asan ]]; then
    ctest --preset "$preset" -LE soak
  else
    ctest --preset "$preset"
  fi
done
