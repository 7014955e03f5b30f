#!/usr/bin/env bash
# Fills a stand-in root R (JORV_STANDIN_ROOT) for running the agent's device actions, install,
# update and uninstall on a machine that is not a Mac:
# - recording fakes of the Mac's programs, each at its macOS path under R (the list is
#   tests/agent/fake_standin/places.txt): the power programs, osascript, caffeinate, softwareupdate,
#   and brew where Homebrew installs itself (found there when PATH has none);
# - the recording install tools of tests/agent/fake_standin/{bin,usr} (launchctl, codesign, xattr,
#   security, chmod, chown, systemctl, a short sleep) and the folders a Mac always has.
# Then `export JORV_STANDIN_ROOT=R JORV_FAKE_LOG=R/calls.log JORV_FAKE_STATE=R/state`: every call is
# recorded in that log. Dialogs run as the console user, so R and the log are open to every user.
# The tests build the same root from the same lists (tests/agent/support/standin_root.h).
#
#   scripts/standin-root.sh R
set -euo pipefail
[ "$#" -eq 1 ] || { echo "usage: $0 R" >&2; exit 2; }
root=$1
fakes="$(cd "$(dirname "$0")/.." && pwd)/tests/agent/fake_standin"
mkdir -p "$root"
while IFS= read -r place; do
  [ -n "$place" ] || continue
  install -D -m 755 "$fakes/recording_tool" "$root$place"
done <"$fakes/places.txt"
cp -R "$fakes/bin" "$fakes/usr" "$root/"
mkdir -p "$root/Library/LaunchDaemons" "$root/var/log" "$root/state" "$root/tmp"
# Every directory on the way to the fakes must be passable for the console user.
find "$root" -type d -exec chmod 755 {} +
: >"$root/calls.log"
chmod 666 "$root/calls.log"
