#!/usr/bin/env bash
# Builds the programs (installing only what their build needs) and runs trellax with the
# arguments given. The programs are left at build/release/trellax and build/release/sondrel (and,
# on Linux, the shop server at build/release/trellax-shop);
# tests, test copies and benchmarks are built by scripts/test.sh and scripts/bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh programs
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
exec build/release/trellax "$@"
