#!/usr/bin/env bash
# Builds the release programs (installing what the build needs) and runs trellax with the
# arguments given. The programs are left at build/release/trellax and build/release/sondrel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
exec build/release/trellax "$@"
