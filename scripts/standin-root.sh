#!/usr/bin/env bash
# Prepares a scratch stand-in root R for running the agent's install, update and uninstall on a
# machine that is not a Mac: the recording macOS tools of tests/agent/fake_standin (launchctl,
# codesign, xattr, security, chmod, chown, systemctl, a short sleep) under R, and the folders a
# Mac always has. Then `export JORV_STANDIN_ROOT=R JORV_FAKE_LOG=R/state/calls.log
# JORV_FAKE_STATE=R/state`; every tool call is recorded in that log.
#
#   scripts/standin-root.sh R
set -euo pipefail
[ "$#" -eq 1 ] || { echo "usage: $0 R" >&2; exit 2; }
src="$(cd "$(dirname "$0")/.." && pwd)/tests/agent/fake_standin"
root=$1
mkdir -p "$root"
cp -R "$src/bin" "$src/usr" "$root/"
mkdir -p "$root/Library/LaunchDaemons" "$root/var/log" "$root/state" "$root/tmp"
