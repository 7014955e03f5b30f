#!/usr/bin/env bash
# What huge server text costs the daemon: a Release `jorv-agent run`, enrolled with a development
# server on loopback over TLS, receives four commands of no known kind whose payloads are a large
# string each (logged, not acted on), then a `remote_desktop_logs_request`. Prints the daemon's
# resident memory before and after, its peak, and the size of the logs answer (the connection
# carries messages of at most 64 MiB).
#   bench/log_flood.sh [payload MiB=60] [build dir=build/release]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/enrolled_agent.sh
mib=${1:-60}
build=${2:-build/release}
require_built
start_enrolled_agent --commands-from-stdin
sleep 1

rss_before=$(agent_kib VmRSS)
for i in 1 2 3 4; do
  { printf '{"type":"command","id":"flood-%s","kind":"no.such.kind","payload":"' "$i"
    head -c $((mib * 1024 * 1024)) /dev/zero | tr '\0' 'p'
    printf '"}\n'; } >&3
done
printf '%s\n' '{"type":"remote_desktop_logs_request","request_id":"after-flood"}' >&3
for _ in $(seq 1200); do grep -q '"request_id":"after-flood"' "$work/server.out" && break; sleep 0.1; done
kill -0 "$agent_pid" 2>/dev/null || { echo "the agent died" >&2; cat "$work/agent.log" >&2; exit 1; }
answer=$({ grep -m1 '"request_id":"after-flood"' "$work/server.out" || true; } | wc -c)
echo "four ${mib} MiB command payloads, then a logs request:"
echo "  resident before    ${rss_before} KiB"
echo "  resident after     $(agent_kib VmRSS) KiB"
echo "  resident peak      $(agent_kib VmHWM) KiB"
if [ "$answer" -gt 0 ]; then
  echo "  logs answer        ${answer} bytes as the server printed it"
else
  echo "  logs answer        none within 120 s; the server said:"
  grep -v '^{' "$work/server.out" | tail -n 3 | sed 's/^/    /'
fi
