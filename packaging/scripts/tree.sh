# shellcheck shell=bash
# The installation tree as root prepares it, shared by preinstall and postinstall (sourced, never
# run). Written for the bash 3.2 that macOS ships and for the tools both macOS and Linux have, so
# that the tests run the very same code against a folder standing in for the target volume.
#
# /Users/Shared is writable by every account of the Mac: anything below it may have been made,
# replaced or linked by another account, before the installation or while it runs. Hence:
# - nothing is made by a command that follows a link at its target: folders by `mkdir` of a
#   missing name, files by `mktemp` beside their place renamed onto their name (rename(2)
#   replaces a link standing there, it never writes through it); what was made is checked
#   afterwards (owner, type, not a link), never only beforehand;
# - an entry is changed (chown, chmod) only after it was found to be root's own folder or file
#   inside a folder that no other account can change, so it cannot be swapped in between;
# - whatever is in the way and not root's (a link, a file, another account's folder) is moved
#   aside, never deleted and never reused: renamed into a new folder of root's beside it.

INSTALL_SUBPATH="Users/Shared/Tools/TRELLAX"
AGENT_PLIST="com.ondracor.trellax.sentry.plist"
MAX_TRIES=20

say() {
  printf '%s: %s\n' "$SCRIPT_NAME" "$*"
}

die() {
  printf '%s: %s\n' "$SCRIPT_NAME" "$*" >&2
  exit 1
}

# Sets shared, tools and root from the target volume ($3 of Installer: empty or "/" is the
# running system) and checks the installation folder Installer names ($2) against it.
resolve_tree() {
  local volume=${1:-} location=${2:-}
  case "$volume" in
    "" | /) volume="" ;;
    /*) volume=${volume%/} ;;
    *) die "the target volume '$volume' is not an absolute path" ;;
  esac
  shared="$volume/Users/Shared"
  tools="$shared/Tools"
  root="$volume/$INSTALL_SUBPATH"
  location=${location%/}
  if [ -n "$location" ] && [ "$location" != "$root" ]; then
    die "unexpected installation folder '$location' (expected $root)"
  fi
  # The shared folder is the system's: used as it is, never made or changed here.
  if [ -L "$shared" ] || [ ! -d "$shared" ]; then
    die "$shared is not a folder"
  fi
}

# Whether the entry itself (a link is not followed) is of the type given to find (d or f),
# owned by root and writable by nobody else; files must also have no other name (a hard link
# planted by another account would make its file ours).
is_roots() {
  local type=$1 path=$2
  if [ "$type" = f ]; then
    [ -n "$(find "$path" -prune -type f -user 0 -links 1 2>/dev/null)" ]
  else
    [ -n "$(find "$path" -prune -type d -user 0 2>/dev/null)" ]
  fi
}

# What is wrong with an entry that is not root's, in words for the log.
describe() {
  local path=$1 uid
  if [ -L "$path" ]; then
    printf 'is a symbolic link to %s' "$(readlink "$path" 2>/dev/null || echo '?')"
    return
  fi
  # Only the owner column is read: find prints owners with -printf, which macOS lacks.
  # shellcheck disable=SC2012
  uid=$(ls -ldn -- "$path" 2>/dev/null | awk '{print $3}')
  if [ -d "$path" ]; then
    printf 'is a folder owned by uid %s' "${uid:-?}"
  elif [ -f "$path" ]; then
    printf 'is a file owned by uid %s' "${uid:-?}"
  else
    printf 'is a special file owned by uid %s' "${uid:-?}"
  fi
}

# Renames the entry (never following it) into a new folder of root's beside it, or into this
# run's folder of moved entries inside the tree when one exists, and says so in the log.
move_aside() {
  local path=$1 why=$2 parent name holder
  parent=$(dirname "$path")
  name=$(basename "$path")
  if [ -n "${moved_dir:-}" ] && [ "${path#"$root"/}" != "$path" ]; then
    holder=$(mktemp -d "$moved_dir/XXXXXX")
  else
    holder=$(mktemp -d "$parent/$name.moved-aside.XXXXXX")
  fi
  # Gone meanwhile is fine: the caller looks again.
  if mv "$path" "$holder/" 2>/dev/null; then
    say "$path $why: moved aside to $holder/$name"
  else
    rmdir "$holder" 2>/dev/null || :
  fi
}

# What the system's tools can do, tried on a private folder:
# - chmod -h (macOS) changes a link itself; GNU chmod has no such flag, and Linux links have no
#   mode of their own. chmod -N (macOS) removes access control lists, which could let others
#   write.
# - mv onto a name that is a link to a folder moves into that folder unless told not to: GNU mv
#   takes -T, macOS mv -h. Either way the rename then replaces the link itself.
detect_tools() {
  local probe
  probe=$(mktemp -d "${TMPDIR:-/tmp}/trellax-install.XXXXXX")
  chmod_nofollow=""
  chmod_acl=false
  if chmod -h 0700 "$probe" 2>/dev/null; then chmod_nofollow="-h"; fi
  if chmod -N "$probe" 2>/dev/null; then chmod_acl=true; fi
  : >"$probe/from"
  : >"$probe/to"
  if mv -T "$probe/from" "$probe/to" 2>/dev/null; then
    mv_onto="-T"
  elif mv -h "$probe/from" "$probe/to" 2>/dev/null; then
    mv_onto="-h"
  else
    rm -rf "$probe"
    die "mv here knows neither -T nor -h: cannot replace a link safely"
  fi
  rm -f "$probe/from" "$probe/to"
  rmdir "$probe"
}

set_mode() {
  local mode=$1 path=$2
  # shellcheck disable=SC2086 # the flag is empty or one word
  chmod $chmod_nofollow "$mode" "$path"
  if $chmod_acl; then chmod -N "$path" 2>/dev/null || :; fi
}

# A folder of root's with `mode` at `path`, whose parent no other account can change: made when
# missing; anything else there is moved aside first.
ensure_folder() {
  local path=$1 mode=$2 tries=0
  while :; do
    mkdir "$path" 2>/dev/null || : # fails on anything there, a link included
    if is_roots d "$path"; then break; fi
    tries=$((tries + 1))
    [ "$tries" -le "$MAX_TRIES" ] || die "cannot make $path a folder of root's: something keeps replacing it"
    move_aside "$path" "$(describe "$path")"
  done
  chown -h 0:0 "$path"
  set_mode "$mode" "$path"
}

# A file of root's with `mode` at `path` in a folder of root's, kept with its content when it is
# already one; anything else there is moved aside and an empty file renamed into its place. The
# rename replaces whatever another account may have planted at the name meanwhile, in one step.
ensure_file() {
  local path=$1 mode=$2 tries=0 fresh
  while :; do
    if is_roots f "$path"; then break; fi
    tries=$((tries + 1))
    [ "$tries" -le "$MAX_TRIES" ] || die "cannot make $path a file of root's: something keeps replacing it"
    if [ -e "$path" ] || [ -L "$path" ]; then
      move_aside "$path" "$(describe "$path")"
    fi
    fresh=$(mktemp "$path.XXXXXX")
    # Fails on a folder planted at the name (then moved aside on the next round).
    mv "$mv_onto" "$fresh" "$path" 2>/dev/null || rm -f "$fresh"
  done
  chown -h 0:0 "$path"
  set_mode "$mode" "$path"
}

# Everything below `dir` (root's folder) becomes root's and writable by root alone. Folders
# first, each before its entries are read, so that no other account can add, rename or swap an
# entry behind the walk; then links, special files and files with other names (which may be
# anybody's files elsewhere) are moved aside, and the remaining files made root's.
repair_contents() {
  local dir=$1 entry
  find "$dir" -mindepth 1 -type d ! -user 0 -print0 | while IFS= read -r -d '' entry; do
    say "$entry $(describe "$entry"): made root's"
  done
  find "$dir" -mindepth 1 -type d -exec chown -h 0:0 {} \; -exec chmod go-w {} \;
  if $chmod_acl; then find "$dir" -mindepth 1 -type d -exec chmod -N {} \; 2>/dev/null || :; fi
  find "$dir" -mindepth 1 \( -type l -o \( ! -type d ! -type f \) -o \( -type f -links +1 ! -user 0 \) \) \
    -print0 | while IFS= read -r -d '' entry; do
    move_aside "$entry" "$(describe "$entry")"
  done
  find "$dir" -mindepth 1 -type f ! -user 0 -print0 | while IFS= read -r -d '' entry; do
    say "$entry $(describe "$entry"): made root's"
  done
  find "$dir" -mindepth 1 -type f -exec chown -h 0:0 {} + -exec chmod go-w {} +
  if $chmod_acl; then find "$dir" -mindepth 1 -type f -exec chmod -N {} + 2>/dev/null || :; fi
}

# The folders of the tree, from /Users/Shared/Tools down. bin, config and rollback decide what
# the sentry runs and believes: root's alone, as the programs require of anything they trust.
# logs and rescue_vault take every account's files: shared and sticky, like /Users/Shared.
prepare_tree() {
  local name
  umask 022
  detect_tools
  ensure_folder "$tools" 0755
  ensure_folder "$root" 0755
  moved_dir=$(mktemp -d "$root/moved-aside.XXXXXX")
  for name in bin config rollback; do
    ensure_folder "$root/$name" 0755
    repair_contents "$root/$name"
  done
  for name in logs rescue_vault; do
    ensure_folder "$root/$name" 1777
  done
}

# This run's folder of moved entries goes again when nothing had to be moved.
finish_tree() {
  rmdir "$moved_dir" 2>/dev/null || :
}

# Runs a command as the account `uid` (group `gid`), so that whatever it does in that account's
# folders it does with that account's rights alone: a link the account swaps in meanwhile leads
# nowhere it could not reach itself.
as_user() {
  local uid=$1 gid=$2
  shift 2
  perl -e 'my ($u, $g) = (shift, shift);
    $( = $g; $) = "$g $g"; ($<, $>) = ($u, $u);
    die "cannot run as uid $u\n" if $< != $u || $> != $u || $( + 0 != $g || $) + 0 != $g;
    exec { $ARGV[0] } @ARGV or die "cannot run $ARGV[0]: $!\n";' "$uid" "$gid" "$@"
}

# The account's own log folder logs/<uid>: made for `uid` with mode 0700 when missing, used as it
# is when it is already that account's real folder that group and others cannot write. Anything
# else at the name belongs to someone else: it is left alone and the call fails, saying why.
ensure_account_logs() {
  local uid=$1 path="$root/logs/$1"
  if mkdir "$path" 2>/dev/null; then
    # Root's still, in root's sticky folder: nobody can swap it before it is given away.
    set_mode 0700 "$path"
    chown -h "$uid" "$path"
    return 0
  fi
  if [ -n "$(find "$path" -prune -type d -user "$uid" ! -perm -020 ! -perm -002 2>/dev/null)" ]; then
    return 0
  fi
  say "$path $(describe "$path"), not the account's own private folder: $2 left as it is"
  return 1
}

# The property list rewritten by its account, with the two output paths in its logs/<uid>: a new
# file made beside it, renamed over it; exit status 3 when it already says so. Arguments: the
# LaunchAgents folder, the property list's name, mv's flag for replacing a link, the folder for
# the output files.
# shellcheck disable=SC2016 # expanded by the account's shell
REWRITE_AGENT='set -eu
cd -P "$1"
fresh=$(mktemp "./.$2.XXXXXX")
trap '\''rm -f "$fresh"'\'' EXIT
awk -v out="$4/sentry_daemon.log" -v err="$4/sentry_daemon_err.log" '\''
  next_path != "" && /<string>/ {
    sub(/<string>.*<\/string>/, "<string>" next_path "</string>")
    next_path = ""
  }
  /<key>StandardOutPath<\/key>/ { next_path = out }
  /<key>StandardErrorPath<\/key>/ { next_path = err }
  { print }
'\'' "./$2" >"$fresh"
if cmp -s "$fresh" "./$2"; then exit 3; fi
chmod 0644 "$fresh"
mv "$3" "$fresh" "./$2"
trap - EXIT'

# An account's LaunchAgent property list found in its home on the volume: only a regular file of
# the home's owner with one name is rewritten, by that account, never through a link; anything
# else is left as it is, saying why.
retarget_agent() {
  local plist=$1 agents home owner uid gid logs
  if [ ! -e "$plist" ] && [ ! -L "$plist" ]; then return 0; fi # the pattern matched nothing
  agents=$(dirname "$plist")
  home=${agents%/Library/LaunchAgents}
  if [ "$home" = "$shared" ] || [ -L "$home" ] || [ ! -d "$home" ]; then
    say "$plist is not in a home folder: left as it is"
    return 0
  fi
  # Only the owner and group columns are read.
  # shellcheck disable=SC2012
  owner=$(ls -ldn -- "$home" | awk '{print $3 " " $4}')
  uid=${owner% *}
  gid=${owner#* }
  if [ -z "$(find "$plist" -prune -type f -user "$uid" -links 1 2>/dev/null)" ]; then
    say "$plist $(describe "$plist"), not the account's own file with one name: left as it is"
    return 0
  fi
  ensure_account_logs "$uid" "$plist" || return 0
  logs="/$INSTALL_SUBPATH/logs/$uid"
  local status=0
  as_user "$uid" "$gid" /bin/sh -c "$REWRITE_AGENT" sh "$agents" "$AGENT_PLIST" "$mv_onto" "$logs" ||
    status=$?
  case $status in
    0) say "$plist: the daemon's output now goes to $logs" ;;
    3) ;; # already there
    *) say "$plist could not be rewritten: left as it is" ;;
  esac
}
