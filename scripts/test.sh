#!/usr/bin/env bash
# Builds and runs the whole test suite: the debug build, the same suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, every fuzz target for a short time, then the static analysis.
# Pass step names to run only those (for example: scripts/test.sh debug, or scripts/test.sh fuzz).
#   steps: debug | asan            (build the preset and run its tests)
#          fuzz                    (scripts/fuzz.sh, FUZZ_SECONDS per target, 10 by default)
#          lint                    (scripts/lint.sh: clang-tidy and cppcheck, any finding fails)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
steps=("$@")
if ((${#steps[@]} == 0)); then steps=(debug asan fuzz lint); fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
for step in "${steps[@]}"; do
  if [[ "$step" == fuzz ]]; then
    echo "== fuzz: every target for ${FUZZ_SECONDS:-10} s"
    scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
    continue
  fi
  if [[ "$step" == lint ]]; then
    echo "== lint: clang-tidy and cppcheck"
    scripts/lint.sh
    continue
  fi
  echo "== $step: build"
  cmake --preset "$step" >/dev/null
  cmake --build --preset "$step"
  echo "== $step: test"
  # Memory figures under the sanitizers say nothing about the program, so the soak runs are
  # left to the plain builds.
  if [[ "$step" == asan ]]; then
    ctest --preset "$step" -LE soak
  else
    ctest --preset "$step"
  fi
done
