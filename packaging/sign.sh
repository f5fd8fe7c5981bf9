#!/usr/bin/env bash
# Signs the staged programs with the shop's Developer ID: hardened runtime and a secure
# timestamp, both required for notarization.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() {
  cat <<USAGE
Usage: packaging/sign.sh [--out DIR] [--identity NAME]

Signs every program in <out>/stage/root/bin (staged by packaging/build.sh).

  --identity NAME   the "Developer ID Application: ..." identity (its name or SHA-1 hash);
                    default: \$TRELLAX_SIGN_IDENTITY
  --out DIR         the folder build.sh staged into (default: $OUT_DIR)
  -h, --help        this text

The programs' signing identifiers are $PKG_IDENTIFIER.<program> (set TRELLAX_PKG_IDENTIFIER
to change the prefix). List the identities with: security find-identity -v -p codesigning
USAGE
}

identity="${TRELLAX_SIGN_IDENTITY:-}"
while (($# > 0)); do
  case "$1" in
    --identity) [[ $# -ge 2 ]] || die "--identity needs a name"; identity=$2; shift 2 ;;
    --out) [[ $# -ge 2 ]] || die "--out needs a folder"; OUT_DIR=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; die "unknown option: $1" ;;
  esac
done

require_macos
require_tools codesign security
[[ -n "$identity" ]] || die "no identity: pass --identity or set TRELLAX_SIGN_IDENTITY"
require_identity "$identity" codesigning

programs=()
while IFS= read -r program; do programs+=("$program"); done < <(staged_programs)
((${#programs[@]} > 0)) || die "nothing staged in $(stage_root)/bin: run packaging/build.sh first"

for program in "${programs[@]}"; do
  name=$(basename "$program")
  step "Signing $name"
  extra=()
  if [[ -f "$PACKAGING_DIR/entitlements/$name.plist" ]]; then
    extra=(--entitlements "$PACKAGING_DIR/entitlements/$name.plist")
  fi
  codesign --force --options runtime --timestamp --identifier "$PKG_IDENTIFIER.$name" \
    ${extra[@]+"${extra[@]}"} --sign "$identity" "$program"
  codesign --verify --strict --verbose=2 "$program"
  # Notarization refuses programs without the hardened runtime; check the flag made it.
  details=$(codesign --display --verbose=2 "$program" 2>&1)
  grep -q 'flags=.*runtime' <<<"$details" || die "$name carries no hardened runtime flag"
done
step "Signed ${#programs[@]} program(s)"
