#!/usr/bin/env bash
# Installs what building and testing need, only when something is missing.
# Debian/Ubuntu: apt-get (as root, or through sudo). macOS: Homebrew.
set -euo pipefail

if [[ "$(uname -s)" == "Darwin" ]]; then
  need=()
  for formula in cmake ninja nlohmann-json googletest google-benchmark; do
    brew list --versions "$formula" >/dev/null 2>&1 || need+=("$formula")
  done
  if ((${#need[@]})); then brew install "${need[@]}"; fi
  exit 0
fi

packages=(cmake ninja-build g++ clang-14 clang-format clang-tidy-14 cppcheck libclang-rt-14-dev
          pkg-config libcurl4-openssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev
          libbenchmark-dev python3 openssl ca-certificates chromium-headless-shell fonts-dejavu-core)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
