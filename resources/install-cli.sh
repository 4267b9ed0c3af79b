#!/usr/bin/env bash
# The CLI installer the desktop runs when no Zentrova CLI is installed.
#
# The product's installer is not bundled with this build. This script takes
# the same options, prints the same kind of progress records, and installs
# our own development CLI (the `zentrova` program built in cli/) when the
# development channel is asked for; every other request fails with a clear
# sentence.
#
#   install-cli.sh [--json] [--no-onboard] --prefix DIR --version VERSION
#                  [--runtime-only] [--npm]
#                  [--install-method git --git-dir DIR]
#
# The development CLI is taken from $ZENTROVA_DEV_CLI, else from the build
# directories of the source tree this script belongs to.
set -euo pipefail

json=0
prefix=""
version=""
method=""
runtime_only=0

emit() {
  # emit EVENT [KEY VALUE]...: one progress record (JSON) or a plain line.
  local event=$1
  shift
  if [ "$json" = 1 ]; then
    local line="{\"event\":\"$event\""
    while [ $# -ge 2 ]; do
      local value=${2//\\/\\\\}
      value=${value//\"/\\\"}
      line+=",\"$1\":\"$value\""
      shift 2
    done
    printf '%s}\n' "$line"
  else
    printf '%s' "$event"
    while [ $# -ge 2 ]; do printf ' %s=%s' "$1" "$2"; shift 2; done
    printf '\n'
  fi
}

fail() {
  emit error message "$1"
  printf 'install-cli: %s\n' "$1" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --json) json=1 ;;
    --no-onboard) ;;
    --runtime-only) runtime_only=1 ;;
    --npm) method=${method:-npm} ;;
    --prefix) [ $# -ge 2 ] || fail "--prefix needs a directory."; prefix=$2; shift ;;
    --version) [ $# -ge 2 ] || fail "--version needs a value."; version=$2; shift ;;
    --install-method) [ $# -ge 2 ] || fail "--install-method needs a value."; method=$2; shift ;;
    --git-dir) [ $# -ge 2 ] || fail "--git-dir needs a directory."; shift ;;
    *) fail "Unknown option: $1" ;;
  esac
  shift
done

[ -n "$prefix" ] || fail "No install prefix was given (--prefix)."
[ -n "$version" ] || fail "No version was given (--version)."
case "$prefix" in /*) ;; *) fail "The install prefix must be an absolute path." ;; esac

emit start prefix "$prefix" version "$version"

if [ "$method" != "git" ] || [ "$version" != "main" ]; then
  fail "The product's Zentrova CLI installer is not bundled with this build. Only the Development channel, which installs the development CLI from this source tree, is available here."
fi

source_cli=${ZENTROVA_DEV_CLI:-}
if [ -z "$source_cli" ]; then
  tree=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  for candidate in "$tree"/build/release/cli/zentrova "$tree"/build/asan/cli/zentrova "$tree"/build/*/cli/zentrova; do
    if [ -f "$candidate" ] && [ -x "$candidate" ]; then source_cli=$candidate; break; fi
  done
fi
[ -n "$source_cli" ] && [ -x "$source_cli" ] || fail "The development CLI has not been built; build the project first."

emit step name "Installing the development CLI" runtimeOnly "$runtime_only"
mkdir -p -- "$prefix/bin"
install -m 0755 -- "$source_cli" "$prefix/bin/.zentrova.install.$$"
mv -f -- "$prefix/bin/.zentrova.install.$$" "$prefix/bin/zentrova"
emit done path "$prefix/bin/zentrova"
