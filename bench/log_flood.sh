#!/usr/bin/env bash
# What huge server text costs the daemon: a Release `jorv-agent run`, enrolled with a development
# server on loopback over TLS, receives four commands of no known kind whose payloads are a large
# string each (logged, not acted on), then a `remote_desktop_logs_request`. Prints the daemon's
# resident memory before and after, its peak, and the size of the logs answer (the connection
# carries messages of at most 64 MiB).
#   bench/log_flood.sh [payload MiB=60] [build dir=build/release]
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-60}
build=${2:-build/release}
for bin in "$build/agent/jorv-agent" "$build/tools/dev-server"; do
  [ -x "$bin" ] || { echo "missing $bin: build the Release tree first (cmake --build $build)" >&2; exit 1; }
done
work=$(mktemp -d)
server_pid=""
agent_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

code="bench-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
mkfifo "$work/commands"
"$build/tools/dev-server" --tls --cert-out "$work/server.pem" --code "$code" --commands-from-stdin \
  <"$work/commands" >"$work/server.out" 2>&1 &
server_pid=$!
exec 3>"$work/commands"
for _ in $(seq 100); do grep -q "listening on" "$work/server.out" && break; sleep 0.1; done
url=$(sed -n 's/^dev-server listening on //p' "$work/server.out" | head -n1)
[ -n "$url" ] || { cat "$work/server.out"; exit 1; }

export JORV_EXTRA_CA_FILE="$work/server.pem" JORV_KEYCHAIN_DIR="$work/keychain"
mkdir -m 700 "$work/conf"
"$build/agent/jorv-agent" enroll --server "$url" --code "$code" --config "$work/conf/agent.toml" >/dev/null
"$build/agent/jorv-agent" run --config "$work/conf/agent.toml" >/dev/null 2>"$work/agent.err" &
agent_pid=$!
for _ in $(seq 100); do grep -q '"type":"patch_scan"' "$work/server.out" && break; sleep 0.1; done
grep -q '"type":"patch_scan"' "$work/server.out" || { echo "agent did not greet the server" >&2; exit 1; }
sleep 1

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$agent_pid/status"; }
rss_before=$(kib VmRSS)
for i in 1 2 3 4; do
  { printf '{"type":"command","id":"flood-%s","kind":"no.such.kind","payload":"' "$i"
    head -c $((mib * 1024 * 1024)) /dev/zero | tr '\0' 'p'
    printf '"}\n'; } >&3
done
printf '%s\n' '{"type":"remote_desktop_logs_request","request_id":"after-flood"}' >&3
for _ in $(seq 1200); do grep -q '"request_id":"after-flood"' "$work/server.out" && break; sleep 0.1; done
kill -0 "$agent_pid" 2>/dev/null || { echo "the agent died" >&2; cat "$work/agent.err" >&2; exit 1; }
answer=$({ grep -m1 '"request_id":"after-flood"' "$work/server.out" || true; } | wc -c)
echo "four ${mib} MiB command payloads, then a logs request:"
echo "  resident before    ${rss_before} KiB"
echo "  resident after     $(kib VmRSS) KiB"
echo "  resident peak      $(kib VmHWM) KiB"
if [ "$answer" -gt 0 ]; then
  echo "  logs answer        ${answer} bytes as the server printed it"
else
  echo "  logs answer        none within 120 s; the server said:"
  grep -v '^{' "$work/server.out" | tail -n 3 | sed 's/^/    /'
fi
