#!/usr/bin/env bash
# Whether the daemon gives back the memory of large transfers: a Release `jorv-agent run`, enrolled
# with a development server on loopback over TLS, downloads 256 MiB in files of at most 50 MiB,
# then idles. Prints its resident memory after the greeting, at the end of the downloads, and after
# the idle time. Goal: back under 10 MB after 10 minutes idle, as after start.
#   bench/transfer_memory.sh [idle seconds=600] [build dir=build/release]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/enrolled_agent.sh
idle=${1:-600}
build=${2:-build/release}
require_built

# Where the resident KiB sit, from smaps: the executable's own pages (code and data), the shared
# libraries, and anonymous memory (the heap's arenas, thread stacks).
resident_areas() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { area = ($6 == "" || $6 ~ /^\[/) ? "anon" : ($6 ~ /\/jorv-agent$/ ? "exe" : "lib") }
       $1 == "Rss:" { kib[area] += $2 }
       END { printf "executable %d, libraries %d, heap and stacks %d", kib["exe"], kib["lib"], kib["anon"] }' \
    "/proc/$agent_pid/smaps"
}

start_enrolled_agent --commands-from-stdin
sleep 2
echo "after the greeting:     $(agent_kib VmRSS) KiB resident ($(resident_areas))"

# Five files of 50 MiB and one of 6 MiB: 256 MiB, one download after the other.
mkdir "$work/files"
n=0
for size in 50 50 50 50 50 6; do
  n=$((n + 1))
  file="$work/files/f$n.bin"
  head -c $((size << 20)) /dev/urandom >"$file"
  before=$(grep -c '"type":"file_download_result"' "$work/server.out" || true)
  printf '{"type":"file_download_request","session_id":"mem","remote_path":"%s"}\n' "$file" >&3
  for _ in $(seq 1200); do
    [ "$(grep -c '"type":"file_download_result"' "$work/server.out" || true)" -gt "$before" ] && break
    sleep 0.1
  done
  grep '"type":"file_download_end"' "$work/server.out" | tail -n1 | grep -q '"success":true' ||
    { echo "download of $file failed" >&2; tail -n3 "$work/server.out" >&2; exit 1; }
done
echo "after 256 MiB of downloads: $(agent_kib VmRSS) KiB resident (peak $(agent_kib VmHWM) KiB)"
sleep "$idle"
echo "after ${idle}s idle:        $(agent_kib VmRSS) KiB resident ($(resident_areas))"
