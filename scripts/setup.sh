#!/usr/bin/env bash
# Installs what is missing, and only that.
#   scripts/setup.sh            what building and testing need (the test command calls this)
#   scripts/setup.sh programs   only what building the two programs needs (the run command)
# Debian/Ubuntu: apt-get (as root, or through sudo). macOS: Homebrew.
set -euo pipefail

what="${1:-all}"
case "$what" in
  all | programs) ;;
  *)
    echo "usage: scripts/setup.sh [programs]" >&2
    exit 2
    ;;
esac

if [[ "$(uname -s)" == "Darwin" ]]; then
  formulas=(cmake ninja nlohmann-json icu4c)
  if [[ "$what" == all ]]; then formulas+=(googletest google-benchmark); fi
  need=()
  for formula in "${formulas[@]}"; do
    brew list --versions "$formula" >/dev/null 2>&1 || need+=("$formula")
  done
  if ((${#need[@]})); then brew install "${need[@]}"; fi
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
# The shop server's coroutines want Boost 1.81 (Debian 12's libboost1.81-dev); where the package
# lists do not have it, the distribution's own libboost-dev. A machine that has never read its
# package lists reads them first.
boost=libboost1.81-dev
if ! dpkg-query -W -f='${Status}' "$boost" 2>/dev/null | grep -q "install ok installed"; then
  if ! compgen -G "/var/lib/apt/lists/*Packages*" >/dev/null; then "${sudo[@]}" apt-get update -qq; fi
  apt-cache show "$boost" >/dev/null 2>&1 || boost=libboost-dev
fi
packages=(cmake ninja-build g++ pkg-config libcurl4-openssl-dev nlohmann-json3-dev libicu-dev
          "$boost" libpq-dev libsqlite3-dev libsodium-dev libssl-dev)
if [[ "$what" == all ]]; then
  packages+=(clang-14 clang-format clang-tidy-14 cppcheck libclang-rt-14-dev libgtest-dev
             libgmock-dev libbenchmark-dev python3 openssl ca-certificates chromium-headless-shell
             procps fonts-dejavu-core postgresql wrk)
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
