#!/usr/bin/env bash
# Static analysis of our own C and C++ sources in src/, tests/, bench/ and fuzz/: clang-tidy 14
# with the checks in .clang-tidy (tests/.clang-tidy adjusts them for the tests), then cppcheck with
# the suppressions listed in .cppcheck-suppressions. Any finding fails the run.
#   scripts/lint.sh [path...]   only the sources under the given paths (e.g. src/common)
# LINT_JOBS sets how many files are analysed at once (default: one per core).
# Exit status: 0 clean, 1 findings (printed), 2 the analysis could not run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

tidy="${CLANG_TIDY:-clang-tidy-14}"
for tool in "$tidy" cppcheck clang++-14; do
  if ! command -v "$tool" >/dev/null; then
    echo "lint: $tool is missing (scripts/setup.sh installs it on Debian and Ubuntu)" >&2
    exit 2
  fi
done
jobs="${LINT_JOBS:-$(getconf _NPROCESSORS_ONLN)}"
build=build/lint
mkdir -p "$build"

# Configured with clang, because the fuzz targets need it; that also puts the benchmarks, which
# the default build leaves out, into the compilation database. Nothing is compiled: the one
# generated header comes from configuring.
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DTRELLAX_BUILD_TESTS=ON \
  -DTRELLAX_FUZZ=ON -DTRELLAX_SANITIZE=OFF >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  exit 2
fi

# Every source file of ours the database names, once, limited to the paths given.
mapfile -t files < <(python3 - "$build/compile_commands.json" "$@" <<'EOF'
import json, os, sys
root = os.getcwd()
wanted = [os.path.abspath(p) for p in sys.argv[2:]]
found = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.split(os.sep)[0] not in ("src", "tests", "bench", "fuzz"):
        continue
    if wanted and not any(path == w or path.startswith(w + os.sep) for w in wanted):
        continue
    found.add(rel)
print("\n".join(sorted(found)))
EOF
)
if ((${#files[@]} == 0)) || [[ -z "${files[0]}" ]]; then
  echo "lint: no sources under: $*" >&2
  exit 2
fi

failed=()
echo "lint: clang-tidy on ${#files[@]} files, $jobs at once"
# Each file's report is printed whole, and only when it has findings; clang's own count of the
# warnings it hid in system headers is left out.
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" sh -c '
  if out=$("$0" -p "$1" --quiet --warnings-as-errors="*" "$2" 2>&1); then exit 0; fi
  printf "%s\n" "$out" |
    grep -Ev "^[0-9]+ (warning|error)s? (and [0-9]+ errors? )?(generated|treated as errors?)\.?$"
  exit 1' "$tidy" "$build"; then
  failed+=(clang-tidy)
fi

echo "lint: cppcheck on ${#files[@]} files"
mkdir -p "$build/cppcheck"
filters=()
if (($# > 0)); then
  for file in "${files[@]}"; do filters+=("--file-filter=$file"); done
fi
if ! cppcheck --project="$build/compile_commands.json" "${filters[@]}" \
  --enable=warning,performance,portability --library=posix --library=googletest \
  --inline-suppr --suppressions-list=.cppcheck-suppressions --error-exitcode=1 --quiet \
  -j "$jobs" --cppcheck-build-dir="$build/cppcheck" \
  --template='{file}:{line}:{column}: {severity}: {message} [{id}]'; then
  failed+=(cppcheck)
fi

if ((${#failed[@]})); then
  echo "lint: findings from ${failed[*]} (${SECONDS} s)" >&2
  exit 1
fi
echo "lint: clean, ${#files[@]} files (${SECONDS} s)"
