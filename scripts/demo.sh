#!/usr/bin/env bash
# Sets up, builds the agent and the development server, and runs the agent's main job against it:
# the dev-server on loopback over TLS with a one-shot enrolment code, `jorv-agent enroll`, then
# `jorv-agent run`. Every report the agent sends is printed by the server as one JSON line; lines
# typed here (JSON server commands) go to the agent. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${JORV_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJORV_TESTS=ON -DJORV_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target jorv-agent dev-server

work=$(mktemp -d)
server_pid=""
agent_pid=""
tail_pid=""
cleanup() {
  [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null || true
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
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
export JORV_STANDIN_INPUT_LOG="$work/input.log" PATH="$work/bin:$PATH"

code="demo-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
mkfifo "$work/commands"
mkdir "$work/downloads"   # files the agent sends are saved here while the demo runs
"$build/tools/dev-server" --tls --cert-out "$work/server.pem" --code "$code" --commands-from-stdin \
  --frames-dir "$work/frames" --download-dir "$work/downloads" <"$work/commands" >"$work/server.out" 2>&1 &
server_pid=$!
exec 3>"$work/commands"   # keeps the server's standard input open; lines written here reach the agent
for _ in $(seq 100); do grep -q "listening on" "$work/server.out" && break; sleep 0.1; done
url=$(sed -n 's/^dev-server listening on //p' "$work/server.out" | head -n1)
[ -n "$url" ] || { cat "$work/server.out"; exit 1; }

export JORV_EXTRA_CA_FILE="$work/server.pem" JORV_KEYCHAIN_DIR="$work/keychain"
mkdir -m 700 "$work/conf"
"$build/agent/jorv-agent" enroll --server "$url" --code "$code" --config "$work/conf/agent.toml"
"$build/agent/jorv-agent" run --config "$work/conf/agent.toml" >"$work/agent.log" 2>&1 &
agent_pid=$!

echo "dev-server on $url; agent log in $work/agent.log; type JSON server commands, Ctrl-C to stop"
echo "remote desktop as $console_user: pictures in $work/frames, input in $work/input.log, clipboard in $work/clipboard"
tail -n +1 -f "$work/server.out" &
tail_pid=$!
if [ -t 0 ]; then
  while IFS= read -r line; do printf '%s\n' "$line" >&3; done
else
  wait "$agent_pid"
fi
