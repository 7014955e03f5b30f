#!/usr/bin/env bash
# Sets up, builds the agent and the development server, and runs the agent's main job against it:
# the dev-server on loopback over TLS with a one-shot enrolment code, `jorv-agent enroll`, then
# `jorv-agent run`. Every report the agent sends is printed by the server as one JSON line; lines
# typed here (JSON server commands) go to the agent. Ctrl-C stops both.
#
# The agent runs from its application bundle under a scratch stand-in root (scripts/standin-root.sh)
# whose macOS tools only record their calls, and the server offers a copy of the agent under
# /files/: paste the printed `update` line to watch the download, the swap, the restart watchdog's
# submission and the exit with status 75, without anything of this machine being touched.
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

code="demo-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
mkfifo "$work/commands"
mkdir "$work/files"
cp "$build/agent/jorv-agent" "$work/files/jorv-agent"
"$build/tools/dev-server" --tls --cert-out "$work/server.pem" --code "$code" --commands-from-stdin --files "$work/files" \
  <"$work/commands" >"$work/server.out" 2>&1 &
server_pid=$!
exec 3>"$work/commands"   # keeps the server's standard input open; lines written here reach the agent
for _ in $(seq 100); do grep -q "listening on" "$work/server.out" && break; sleep 0.1; done
url=$(sed -n 's/^dev-server listening on //p' "$work/server.out" | head -n1)
[ -n "$url" ] || { cat "$work/server.out"; exit 1; }

export JORV_EXTRA_CA_FILE="$work/server.pem" JORV_KEYCHAIN_DIR="$work/keychain"
mkdir -m 700 "$work/conf"
"$build/agent/jorv-agent" enroll --server "$url" --code "$code" --config "$work/conf/agent.toml"
root="$work/root"
bash scripts/standin-root.sh "$root"
export JORV_STANDIN_ROOT="$root" JORV_FAKE_LOG="$root/state/calls.log" JORV_FAKE_STATE="$root/state"
bundle_bin="$root/Applications/JorvAgent.app/Contents/MacOS/jorv-agent"
mkdir -p "$(dirname "$bundle_bin")"
cp "$build/agent/jorv-agent" "$bundle_bin"
(
  TMPDIR="$root/tmp" "$bundle_bin" run --config "$work/conf/agent.toml" >"$work/agent.log" 2>&1 &
  echo $! >"$work/agent.pid"
  status=0
  wait $! || status=$?
  echo "== agent exited with status $status"
  if [ "$status" -eq 75 ]; then
    ls -l "$bundle_bin" "$root/Library/Application Support/jorv/"
    grep 'launchctl submit' "$JORV_FAKE_LOG" || true
  fi
) &
for _ in $(seq 50); do [ -s "$work/agent.pid" ] && break; sleep 0.1; done
agent_pid=$(cat "$work/agent.pid")
sha=$(sed -n 's|^serving /files/jorv-agent sha256 ||p' "$work/server.out" | head -n1)
echo "to update the agent in place, type:"
echo "{\"type\":\"update\",\"attempt_id\":\"demo-1\",\"url\":\"${url%/}/files/jorv-agent\",\"build_id\":\"demo-build\",\"sha256\":\"$sha\"}"

echo "dev-server on $url; agent log in $work/agent.log; type JSON server commands, Ctrl-C to stop"
tail -n +1 -f "$work/server.out" &
tail_pid=$!
if [ -t 0 ]; then
  while IFS= read -r line; do printf '%s\n' "$line" >&3; done
else
  wait "$agent_pid"
fi
