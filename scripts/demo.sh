#!/usr/bin/env bash
# Sets up, builds the agent and the development server, and runs the agent's main job against it:
# the dev-server on loopback over TLS with a one-shot enrolment code, `jorv-agent enroll`, then
# `jorv-agent run`. Every report the agent sends is printed by the server as one JSON line; lines
# typed here (JSON server commands) go to the agent. Ctrl-C stops both.
#
# The Mac's programs are recording fakes in a scratch stand-in root (scripts/standin-root.sh), and
# the agent runs from its application bundle under it: type {"type":"power_action","action":"reboot"}
# and the fake `shutdown` records what it was asked ("shutdown uid=0 [-r] [now]", shown with the
# server's lines); the server offers a copy of the agent under /files/: paste the printed `update`
# line to watch the download, the swap, the restart watchdog's submission and the exit with status
# 75, without anything of this machine being touched. The server also serves a WebRTC test page on a
# plain loopback port (its URL is printed): a browser on this machine plays the screen there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${JORV_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJORV_TESTS=ON -DJORV_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target jorv-agent dev-server

work=$(mktemp -d)
standin=$(mktemp -d)  # open to every user: dialogs run as the console user
server_pid=""
agent_pid=""
tail_pid=""
cleanup() {
  [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null || true
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work" "$standin"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# The stand-in Mac: the console user (the invoking user; `nobody` when that is root) runs the
# remote-desktop helper, which draws a synthetic screen, writes injected input to input.log and keeps
# the clipboard in a file through fake pbcopy/pbpaste.
chmod 755 "$work"
console_user=$(id -un)
[ "$(id -u)" = 0 ] && console_user=nobody
mkdir -p "$work/bin" "$work/frames"
printf 'accessibility=1\nscreen_recording=1\n' >"$work/fixture"
printf '#!/bin/sh\ncat > "%s/clipboard"\n' "$work" >"$work/bin/pbcopy"
printf '#!/bin/sh\ncat "%s/clipboard" 2>/dev/null\n' "$work" >"$work/bin/pbpaste"
chmod 755 "$work/bin/pbcopy" "$work/bin/pbpaste"
touch "$work/input.log" "$work/clipboard"
chmod 666 "$work/input.log" "$work/clipboard"
export JORV_STANDIN_CONSOLE_USER="$console_user" JORV_STANDIN_FIXTURE="$work/fixture"
# WebRTC candidates on 127.0.0.1 only: the test page plays the screen on this machine.
export JORV_STANDIN_ICE_LOOPBACK=1
export JORV_STANDIN_INPUT_LOG="$work/input.log" PATH="$work/bin:$PATH"

code="demo-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
mkfifo "$work/commands"
video="${JORV_DEMO_VIDEO_DIR:-$PWD/demo-video}"   # WebCodecs sessions' video, kept after the demo
mkdir -p "$video" "$work/files" "$work/downloads"   # downloads: files the agent sends, while the demo runs
cp "$build/agent/jorv-agent" "$work/files/jorv-agent"
"$build/tools/dev-server" --tls --cert-out "$work/server.pem" --code "$code" --commands-from-stdin --page-port 0 \
  --frames-dir "$work/frames" --video-dir "$video" --files "$work/files" --download-dir "$work/downloads" \
  <"$work/commands" >"$work/server.out" 2>&1 &
server_pid=$!
exec 3>"$work/commands"   # keeps the server's standard input open; lines written here reach the agent
for _ in $(seq 100); do grep -q "^dev-server page on" "$work/server.out" && break; sleep 0.1; done  # printed after "listening on"
url=$(sed -n 's/^dev-server listening on //p' "$work/server.out" | head -n1)
[ -n "$url" ] || { cat "$work/server.out"; exit 1; }
page=$(sed -n 's|^dev-server page on \(.*/webrtc\)$|\1|p' "$work/server.out" | head -n1)

export JORV_EXTRA_CA_FILE="$work/server.pem" JORV_KEYCHAIN_DIR="$work/keychain"
bash scripts/standin-root.sh "$standin/root"
chmod 755 "$standin"
export JORV_STANDIN_ROOT="$standin/root" JORV_FAKE_LOG="$standin/root/calls.log" PATH="$standin/root/usr/sbin:$PATH"
mkdir -m 700 "$work/conf"
"$build/agent/jorv-agent" enroll --server "$url" --code "$code" --config "$work/conf/agent.toml"
root="$standin/root"
export JORV_FAKE_STATE="$root/state"
bundle_bin="$root/Applications/JorvAgent.app/Contents/MacOS/jorv-agent"
mkdir -p "$(dirname "$bundle_bin")"
cp "$build/agent/jorv-agent" "$bundle_bin"
# Terminals run $SHELL (the default /bin/zsh is not on Debian).
(
  SHELL=/bin/bash TMPDIR="$root/tmp" "$bundle_bin" run --config "$work/conf/agent.toml" >"$work/agent.log" 2>&1 &
  echo $! >"$work/agent.pid"
  status=0
  wait $! || status=$?
  echo "== agent exited with status $status"
  if [ "$status" -eq 75 ]; then
    ls -l "$bundle_bin" "$root/Library/Application Support/jorv/"
    grep 'launchctl submit' "$JORV_FAKE_LOG" || true
  fi
) &
runner_pid=$!
for _ in $(seq 50); do [ -s "$work/agent.pid" ] && break; sleep 0.1; done
agent_pid=$(cat "$work/agent.pid")
sha=$(sed -n 's|^serving /files/jorv-agent sha256 ||p' "$work/server.out" | head -n1)
echo "to update the agent in place, type:"
echo "{\"type\":\"update\",\"attempt_id\":\"demo-1\",\"url\":\"${url%/}/files/jorv-agent\",\"build_id\":\"demo-build\",\"sha256\":\"$sha\"}"

echo "dev-server on $url; agent log in $work/agent.log; type JSON server commands, Ctrl-C to stop"
echo "remote desktop as $console_user: pictures in $work/frames, input in $work/input.log, clipboard in $work/clipboard"
echo "WebRTC: open $page in a browser on this machine to watch the screen (its reports print here)"
tail -n +1 -f "$work/server.out" "$standin/root/calls.log" &
tail_pid=$!
if [ -t 0 ]; then
  while IFS= read -r line; do printf '%s\n' "$line" >&3; done
else
  wait "$runner_pid"
fi
