#!/usr/bin/env bash
# The daemon under long blocking jobs: enrols a Release `jorv-agent` with a development server on
# loopback, lets it greet, then sends it N `patch.scan` commands while `softwareupdate` hangs (a
# stand-in first on the agent's PATH, held by a file), and measures what the connection still
# does meanwhile, and the daemon's threads before, during and after.
#   bench/blocking_load.sh [scans=8] [build dir=build/release]
# Printed: threads (by name) when idle, under the load, and once the tool answers again and the
# pool's keep-alive has passed; how long the agent takes to answer a command queued behind
# `upgrade_to_persistent` (which loads and saves the configuration on the blocking pool), and how
# long a reconnect takes until its `hello` (the capability probe runs on the pool too), idle and
# under the load.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/enrolled_agent.sh
scans=${1:-8}
build=${2:-build/release}
limit_ms=30000
require_built
work=$(mktemp -d)
server_pid=""
agent_pid=""
cleanup() {
  rm -f "$work/hold"
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/bin"
cat >"$work/bin/softwareupdate" <<EOF
#!/bin/sh
# Hangs while the hold file exists, as the real tool does with an update server that never answers.
while [ -e "$work/hold" ]; do sleep 1; done
printf 'Software Update Tool\n\nFinding available software\n'
printf 'No new software available.\n' >&2
EOF
chmod 755 "$work/bin/softwareupdate"

start_dev_server --commands-from-stdin
enroll_agent
PATH="$work/bin:$PATH" "$build/agent/jorv-agent" run --config "$work/conf/agent.toml" >"$work/agent.log" 2>&1 &
agent_pid=$!

now_ms() { date +%s%3N; }
count() { grep -c "$1" "$work/server.out" || true; }
# Waits until the server printed more than $2 lines matching $1; prints the wait in ms, or a note.
wait_for_more() {
  local start; start=$(now_ms)
  while [ "$(count "$1")" -le "$2" ]; do
    if [ $(( $(now_ms) - start )) -ge $limit_ms ]; then echo "none within ${limit_ms} ms"; return; fi
    sleep 0.01
  done
  echo "$(( $(now_ms) - start )) ms"
}
# The thread count, then how many threads carry each name.
threads() {
  echo "$(awk '$1 == "Threads:" {print $2}' "/proc/$agent_pid/status")" \
    "($(cat /proc/"$agent_pid"/task/*/comm | sort | uniq -c | awk '{printf "%s%s %s", sep, $1, $2; sep=", "}'))"
}
rss() { awk '$1 == "VmRSS:" {print $2 " " $3}' "/proc/$agent_pid/status"; }

greeted=$(wait_for_more '"type":"patch_scan"' 0)
[ "$greeted" = "none within ${limit_ms} ms" ] && { echo "agent did not greet the server" >&2; cat "$work/agent.log" >&2; exit 1; }
hellos=$(count '"type":"hello"')
echo ':drop' >&3
echo "idle: reconnect until the hello:   $(wait_for_more '"type":"hello"' "$hellos")"
sleep 13
echo "idle, 13 s later:                  threads $(threads), resident $(rss)"

touch "$work/hold"
for i in $(seq "$scans"); do echo "{\"type\":\"command\",\"id\":\"scan-$i\",\"kind\":\"patch.scan\",\"payload\":null}" >&3; done
sleep 2
echo "$scans scans with a hung tool:        threads $(threads), resident $(rss)"

replies=$(count '"type":"remote_desktop_logs_response"')
echo '{"type":"upgrade_to_persistent"}' >&3
echo '{"type":"remote_desktop_logs_request","request_id":"behind-upgrade"}' >&3
echo "loaded: reply behind the upgrade:  $(wait_for_more '"type":"remote_desktop_logs_response"' "$replies")"

hellos=$(count '"type":"hello"')
echo ':drop' >&3
echo "loaded: reconnect until the hello: $(wait_for_more '"type":"hello"' "$hellos")"
echo "loaded, after the reconnect:       threads $(threads)"

rm -f "$work/hold"
sleep 13
echo "tool answers again, 13 s later:    threads $(threads), resident $(rss)"
