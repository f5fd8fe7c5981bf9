# shellcheck shell=bash disable=SC2034
# (SC2034: the values set here are read by the scripts that source this file.)
# Shared by the packaging scripts (sourced, never run). Written for the bash 3.2 that macOS ships:
# no associative arrays, and empty arrays are expanded with the ${a[@]+"${a[@]}"} guard.

PACKAGING_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_DIR="$(cd "$PACKAGING_DIR/.." && pwd)"

# The folder the programs live in on every Mac; the package installs there.
INSTALL_ROOT="/Users/Shared/Tools/TRELLAX"
PRESET="macos-release"
BUILD_DIR="$REPO_DIR/build/$PRESET"
OUT_DIR="${TRELLAX_PACKAGE_OUT:-$REPO_DIR/build/package}"
# Reverse-DNS name of the package and prefix of the programs' signing identifiers.
PKG_IDENTIFIER="${TRELLAX_PKG_IDENTIFIER:-com.ondracor.trellax}"

die() {
  printf '%s: %s\n' "$(basename "$0")" "$*" >&2
  exit 1
}

# The path made absolute against the folder the script was started in.
absolute_path() {
  case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s/%s\n' "$PWD" "$1" ;;
  esac
}

step() {
  printf '\n==> %s\n' "$*"
}

require_macos() {
  [[ "$(uname -s)" == "Darwin" ]] || die "this step runs on macOS only (it needs Apple's tools)"
}

# Fails naming every tool that is not on PATH.
require_tools() {
  local missing=() tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  if ((${#missing[@]} > 0)); then
    die "missing tools: ${missing[*]} (Xcode or its Command Line Tools; CMake and Ninja: scripts/setup.sh)"
  fi
}

# Tools reached through xcrun (notarytool, stapler) come with Xcode 13 or later.
require_xcrun_tools() {
  local tool
  for tool in "$@"; do
    xcrun --find "$tool" >/dev/null 2>&1 || die "xcrun cannot find $tool (install Xcode 13 or later)"
  done
}

# Fails unless the keychain holds a valid identity with this name or SHA-1 hash for the policy
# ("codesigning" for programs, "basic" for installer packages).
require_identity() {
  local identity=$1 policy=$2
  [[ -n "$identity" ]] || die "no signing identity given"
  local identities
  identities=$(security find-identity -v -p "$policy") || die "security find-identity failed"
  # Not piped into grep -q: its early exit would fail the pipeline under pipefail.
  if ! grep -Fq -- "$identity" <<<"$identities"; then
    die "no valid identity \"$identity\" in the keychain (security find-identity -v -p $policy)"
  fi
}

# The project's version, from the configured release build.
project_version() {
  local cache="$BUILD_DIR/CMakeCache.txt" line
  [[ -f "$cache" ]] || die "no configured build in $BUILD_DIR: run packaging/build.sh first"
  line=$(grep -E '^CMAKE_PROJECT_VERSION:[A-Z]+=' "$cache") || die "no project version in $cache"
  printf '%s\n' "${line#*=}"
}

# The payload of the package: the installation tree as staged by build.sh.
stage_root() {
  printf '%s\n' "$OUT_DIR/stage/root"
}

# The programs in the staged bin folder.
staged_programs() {
  local file
  for file in "$(stage_root)/bin/"*; do
    [[ -f "$file" ]] && printf '%s\n' "$file"
  done
  return 0
}

# The name of the signed product package for a version.
product_package() {
  printf '%s\n' "$OUT_DIR/TRELLAX-$1.pkg"
}
