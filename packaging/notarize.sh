#!/usr/bin/env bash
# Sends the signed package to Apple's notary service, waits for the verdict and staples the
# ticket to the package, so that Gatekeeper accepts it also on a Mac without a network.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() {
  cat <<USAGE
Usage: packaging/notarize.sh [--out DIR] [--profile NAME] [--package FILE]

  --profile NAME   the notarytool keychain profile holding the shop's credentials;
                   default: \$TRELLAX_NOTARY_PROFILE. Create it once on this Mac with
                     xcrun notarytool store-credentials NAME --apple-id ... --team-id ...
                   (or --key/--key-id/--issuer for an App Store Connect API key); it asks for
                   the secret and keeps it in the keychain, never in this repository.
  --package FILE   the package to notarize (default: <out>/TRELLAX-<version>.pkg)
  --out DIR        the folder package.sh wrote to (default: $OUT_DIR)
  -h, --help       this text
USAGE
}

profile="${TRELLAX_NOTARY_PROFILE:-}"
package=""
while (($# > 0)); do
  case "$1" in
    --profile) [[ $# -ge 2 ]] || die "--profile needs a name"; profile=$2; shift 2 ;;
    --package) [[ $# -ge 2 ]] || die "--package needs a file"; package=$2; shift 2 ;;
    --out) [[ $# -ge 2 ]] || die "--out needs a folder"; OUT_DIR=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; die "unknown option: $1" ;;
  esac
done

require_macos
require_tools xcrun pkgutil plutil spctl
require_xcrun_tools notarytool stapler
[[ -n "$profile" ]] || die "no keychain profile: pass --profile or set TRELLAX_NOTARY_PROFILE"
if [[ -z "$package" ]]; then package=$(product_package "$(project_version)"); fi
[[ -f "$package" ]] || die "no package $package: run packaging/package.sh first"
pkgutil --check-signature "$package" >/dev/null || die "$package is not signed"

step "Submitting $(basename "$package") (this waits for Apple's answer)"
result=$(xcrun notarytool submit "$package" --keychain-profile "$profile" --wait \
  --output-format json) || die "the submission failed: $result"
printf '%s\n' "$result"
# notarytool exits with 0 for any verdict, a rejection included: read the verdict itself.
status=$(plutil -extract status raw -o - - <<<"$result") || die "no status in the answer"
id=$(plutil -extract id raw -o - - <<<"$result") || id=""
if [[ "$status" != "Accepted" ]]; then
  if [[ -n "$id" ]]; then
    printf '\nThe notary log:\n' >&2
    xcrun notarytool log "$id" --keychain-profile "$profile" >&2 || true
  fi
  die "notarization ended with status \"$status\""
fi

step "Stapling the ticket"
xcrun stapler staple "$package"
xcrun stapler validate "$package"
# Gatekeeper's own verdict on the package, as a customer's Mac will judge it.
spctl --assess --type install --verbose=2 "$package"
step "Notarized: $package"
