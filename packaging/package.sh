#!/usr/bin/env bash
# Wraps the staged (and signed) tree into an installer package: a component package made by
# pkgbuild, a product archive made by productbuild from distribution.xml, then signed with the
# shop's Developer ID Installer identity by productsign.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() {
  cat <<USAGE
Usage: packaging/package.sh [--out DIR] [--installer-identity NAME | --unsigned]

Builds <out>/TRELLAX-<version>.pkg from the tree staged by packaging/build.sh (signed by
packaging/sign.sh). The package installs into $INSTALL_ROOT.

  --installer-identity NAME  the "Developer ID Installer: ..." identity (name or SHA-1 hash);
                             default: \$TRELLAX_INSTALLER_IDENTITY
  --unsigned                 stop after productbuild (<out>/TRELLAX-<version>-unsigned.pkg),
                             for a trial install on a bench Mac; not for customers
  --out DIR                  the folder build.sh staged into (default: $OUT_DIR)
  -h, --help                 this text

The package identifier is $PKG_IDENTIFIER (set TRELLAX_PKG_IDENTIFIER to change it).
USAGE
}

identity="${TRELLAX_INSTALLER_IDENTITY:-}"
unsigned=0
while (($# > 0)); do
  case "$1" in
    --installer-identity) [[ $# -ge 2 ]] || die "--installer-identity needs a name"; identity=$2; shift 2 ;;
    --unsigned) unsigned=1; shift ;;
    --out) [[ $# -ge 2 ]] || die "--out needs a folder"; OUT_DIR=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; die "unknown option: $1" ;;
  esac
done

require_macos
require_tools pkgbuild productbuild productsign pkgutil security codesign
if ((unsigned == 0)); then
  [[ -n "$identity" ]] || die "no identity: pass --installer-identity, set TRELLAX_INSTALLER_IDENTITY, or use --unsigned"
  require_identity "$identity" basic
fi

root=$(stage_root)
scripts="$OUT_DIR/stage/scripts"
[[ -x "$root/bin/trellax" ]] || die "nothing staged in $root: run packaging/build.sh first"
for script in preinstall postinstall tree.sh; do
  [[ -x "$scripts/$script" ]] || die "no $script in $scripts: run packaging/build.sh first"
done
# Identifiers and versions go into XML and file names: keep them to plain characters.
[[ "$PKG_IDENTIFIER" =~ ^[A-Za-z0-9][A-Za-z0-9.-]*$ ]] || die "unusable package identifier: $PKG_IDENTIFIER"
version=$(project_version)
[[ "$version" =~ ^[0-9][0-9A-Za-z.]*$ ]] || die "unusable version: $version"

if ((unsigned == 0)); then
  while IFS= read -r program; do
    codesign --verify --strict "$program" 2>/dev/null ||
      die "$program is not signed: run packaging/sign.sh first"
  done < <(staged_programs)
fi

work="$OUT_DIR/pkgbuild"
rm -rf "$work"
mkdir -p "$work/packages"
component="trellax-component.pkg"

step "Component package $PKG_IDENTIFIER $version"
# Ownership "recommended": files owned by root, whoever built them; the preinstall script makes
# the tree root's before the files go in, the postinstall script sets up the folders the
# programs write to.
pkgbuild --root "$root" \
  --identifier "$PKG_IDENTIFIER" \
  --version "$version" \
  --install-location "$INSTALL_ROOT" \
  --scripts "$scripts" \
  --ownership recommended \
  "$work/packages/$component"

step "Product archive"
sed -e "s|@IDENTIFIER@|$PKG_IDENTIFIER|g" -e "s|@VERSION@|$version|g" \
  -e "s|@COMPONENT@|$component|g" "$PACKAGING_DIR/distribution.xml.in" >"$work/distribution.xml"
unsigned_pkg="$OUT_DIR/TRELLAX-$version-unsigned.pkg"
rm -f "$unsigned_pkg"
productbuild --distribution "$work/distribution.xml" --package-path "$work/packages" \
  "$unsigned_pkg"

if ((unsigned)); then
  step "Unsigned package: $unsigned_pkg"
  exit 0
fi

step "Signing the package"
signed_pkg=$(product_package "$version")
rm -f "$signed_pkg"
productsign --sign "$identity" --timestamp "$unsigned_pkg" "$signed_pkg"
pkgutil --check-signature "$signed_pkg"
rm -f "$unsigned_pkg"
step "Signed package: $signed_pkg"
