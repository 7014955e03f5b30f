#!/usr/bin/env bash
# Fills a stand-in root R (JORV_STANDIN_ROOT) with recording fakes of the Mac's programs, each at
# its macOS path under R (the list is tests/agent/fake_standin/places.txt): the power programs,
# osascript, caffeinate, softwareupdate, and brew where Homebrew installs itself (found there when
# PATH has none). The fakes record their calls in R/calls.log when the caller exports
# JORV_FAKE_LOG=R/calls.log (see tests/agent/fake_standin/recording_tool). Dialogs run as the
# console user, so R and the log are open to every user. The tests build the same root from the
# same list (tests/agent/support/standin_root.h).
#
#   scripts/standin-root.sh R
set -euo pipefail
root=${1:?usage: standin-root.sh ROOT}
fakes="$(cd "$(dirname "$0")/.." && pwd)/tests/agent/fake_standin"
mkdir -p "$root"
while IFS= read -r place; do
  [ -n "$place" ] || continue
  install -D -m 755 "$fakes/recording_tool" "$root$place"
done <"$fakes/places.txt"
# Every directory on the way to the fakes must be passable for the console user.
find "$root" -type d -exec chmod 755 {} +
: >"$root/calls.log"
chmod 666 "$root/calls.log"
