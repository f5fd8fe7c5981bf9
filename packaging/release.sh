#!/usr/bin/env bash
# The whole release on the shop's Mac: build and stage, sign the programs, build and sign the
# package, notarize and staple it. Stops at the first step that fails.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() {
  cat <<USAGE
Usage: packaging/release.sh [build.sh options] [-- cmake-options...]

Runs packaging/build.sh (with these options), sign.sh, package.sh and notarize.sh, and leaves
the notarized package at <out>/TRELLAX-<version>.pkg. The credentials come from the environment
and are checked before the build starts:

  TRELLAX_SIGN_IDENTITY       "Developer ID Application: <shop> (<team id>)"
  TRELLAX_INSTALLER_IDENTITY  "Developer ID Installer: <shop> (<team id>)"
  TRELLAX_NOTARY_PROFILE      the notarytool keychain profile (see notarize.sh --help)
  TRELLAX_PKG_IDENTIFIER      optional; the package identifier (default: $PKG_IDENTIFIER)

build.sh options: --out DIR, --clean, --no-agent, --shop-config DIR, --agent-branding FILE.
USAGE
}

# Find --out among the build options, so that every step works in the same folder.
args=("$@")
i=0
while ((i < ${#args[@]})); do
  case "${args[i]}" in
    --) break ;;
    -h | --help) usage; exit 0 ;;
    --out)
      ((i + 1 < ${#args[@]})) || die "--out needs a folder"
      OUT_DIR=${args[i + 1]}
      i=$((i + 1))
      ;;
  esac
  i=$((i + 1))
done

require_macos
require_tools security
[[ -n "${TRELLAX_SIGN_IDENTITY:-}" ]] || die "set TRELLAX_SIGN_IDENTITY"
[[ -n "${TRELLAX_INSTALLER_IDENTITY:-}" ]] || die "set TRELLAX_INSTALLER_IDENTITY"
[[ -n "${TRELLAX_NOTARY_PROFILE:-}" ]] || die "set TRELLAX_NOTARY_PROFILE"
require_identity "$TRELLAX_SIGN_IDENTITY" codesigning
require_identity "$TRELLAX_INSTALLER_IDENTITY" basic

"$PACKAGING_DIR/build.sh" ${args[@]+"${args[@]}"}
"$PACKAGING_DIR/sign.sh" --out "$OUT_DIR"
"$PACKAGING_DIR/package.sh" --out "$OUT_DIR"
"$PACKAGING_DIR/notarize.sh" --out "$OUT_DIR"
