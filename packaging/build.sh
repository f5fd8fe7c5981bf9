#!/usr/bin/env bash
# Builds the universal release and stages the installation tree that the package installs.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() {
  cat <<USAGE
Usage: packaging/build.sh [options] [-- cmake-options...]

Configures and builds the "$PRESET" preset (arm64 and x86_64, macOS 13.3 and later) and stages
the installation tree for $INSTALL_ROOT in <out>/stage/root.

Options:
  --out DIR              where to stage and later build the package (default: $OUT_DIR)
  --clean                remove the build folder first, so no earlier cache value stays
  --no-agent             leave the telemetry agent (sondrel) out of the package
  --shop-config DIR      the shop's brand.json, rat_whitelist.json and version.json found in DIR
                         are installed into config/ on Macs that have no such file yet
  --agent-branding FILE  the agent's branding file, installed as $INSTALL_ROOT/branding.json
                         on Macs that have none yet
  -h, --help             this text

Options after "--" go to CMake, for the shop's build settings, e.g.
  packaging/build.sh -- -C ~/trellax-update-channel.cmake -DTRELLAX_DEFAULT_PHONE="(555) 010-7788"
USAGE
}

clean=0
agent=1
shop_config=""
agent_branding=""
cmake_args=()
while (($# > 0)); do
  case "$1" in
    --out) [[ $# -ge 2 ]] || die "--out needs a folder"; OUT_DIR=$2; shift 2 ;;
    --clean) clean=1; shift ;;
    --no-agent) agent=0; shift ;;
    --shop-config) [[ $# -ge 2 ]] || die "--shop-config needs a folder"; shop_config=$2; shift 2 ;;
    --agent-branding) [[ $# -ge 2 ]] || die "--agent-branding needs a file"; agent_branding=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    --) shift; cmake_args=("$@"); break ;;
    *) usage >&2; die "unknown option: $1" ;;
  esac
done

OUT_DIR=$(absolute_path "$OUT_DIR")
if [[ -n "$shop_config" ]]; then shop_config=$(absolute_path "$shop_config"); fi
if [[ -n "$agent_branding" ]]; then agent_branding=$(absolute_path "$agent_branding"); fi

require_macos
require_tools cmake ninja lipo otool xcrun
if [[ -n "$shop_config" && ! -d "$shop_config" ]]; then die "no folder $shop_config"; fi
if [[ -n "$agent_branding" && ! -f "$agent_branding" ]]; then die "no file $agent_branding"; fi
if ((agent == 0)) && [[ -n "$agent_branding" ]]; then
  die "--agent-branding makes no sense with --no-agent"
fi

cd "$REPO_DIR"
if ((clean)); then
  step "Removing $BUILD_DIR"
  rm -rf "$BUILD_DIR"
fi
step "Configuring ($PRESET)"
# The sentry's embedded Info.plist names it as sign.sh will sign it; the privacy consents and
# the profiles in profiles/ go by that identifier.
cmake --preset "$PRESET" -DTRELLAX_BUNDLE_IDENTIFIER="$PKG_IDENTIFIER.trellax" \
  ${cmake_args[@]+"${cmake_args[@]}"}
step "Building"
cmake --build --preset "$PRESET"

root=$(stage_root)
step "Staging the installation tree in $root"
rm -rf "$OUT_DIR/stage"
mkdir -p "$root" "$OUT_DIR/stage/scripts"
cmake --install "$BUILD_DIR" --prefix "$root" --component sentry
if ((agent)); then
  cmake --install "$BUILD_DIR" --prefix "$root" --component agent
fi

# Every program must run natively on both kinds of Mac.
while IFS= read -r program; do
  archs=$(lipo -archs "$program")
  for arch in arm64 x86_64; do
    [[ " $archs " == *" $arch "* ]] || die "$program lacks $arch (has: $archs)"
  done
  printf '  %s: %s\n' "${program#"$root"/}" "$archs"
done < <(staged_programs)

# Without its Info.plist the sentry's Automation prompt has no reason to show and the privacy
# settings cannot tell it by its identifier.
otool -l "$root/bin/trellax" | grep -q 'sectname __info_plist' ||
  die "bin/trellax carries no embedded Info.plist (TRELLAX_EMBED_INFO_PLIST is off?)"

# The shop's own files go beside the tree; the installer's postinstall copies each one to its
# live place only where the Mac has none, so a reinstall keeps the customer's edits.
defaults="$root/shop-defaults"
if [[ -n "$shop_config" ]]; then
  found=0
  for name in brand.json rat_whitelist.json version.json; do
    if [[ -f "$shop_config/$name" ]]; then
      mkdir -p "$defaults/config"
      cp "$shop_config/$name" "$defaults/config/$name"
      chmod 0644 "$defaults/config/$name"
      printf '  shop configuration: %s\n' "$name"
      found=1
    fi
  done
  ((found)) || die "$shop_config holds none of brand.json, rat_whitelist.json, version.json"
fi
if [[ -n "$agent_branding" ]]; then
  mkdir -p "$defaults"
  cp "$agent_branding" "$defaults/branding.json"
  chmod 0644 "$defaults/branding.json"
  printf '  agent branding: %s\n' "$agent_branding"
fi

# Installer runs preinstall and postinstall from a copy of this folder; both read tree.sh beside
# them.
for script in preinstall postinstall tree.sh; do
  cp "$PACKAGING_DIR/scripts/$script" "$OUT_DIR/stage/scripts/$script"
  chmod 0755 "$OUT_DIR/stage/scripts/$script"
done

step "Staged version $(project_version) in $root"
(cd "$root" && find . -type f | sort | sed 's|^\./|  |')
