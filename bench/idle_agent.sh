#!/usr/bin/env bash
# The daemon as it runs: enrols a Release `jorv-agent` with a development server on loopback over
# TLS, lets `jorv-agent run` sit connected and idle, and prints its memory and CPU time, the shared
# libraries it maps, and how long `jorv-agent --version` takes to start and end next to /bin/true.
#   bench/idle_agent.sh [seconds=60] [build dir=build/release]
# Resident memory is shown whole and split: most of it is clean pages of the executable and the
# shared libraries (shared with other processes, dropped by the kernel under pressure); the
# private dirty part is what the agent itself costs the machine. Goal: resident under 10 MB.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/enrolled_agent.sh
seconds=${1:-60}
build=${2:-build/release}
require_built
start_enrolled_agent

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }
kib() { agent_kib "$1" smaps_rollup; }
before=$(cpu_ticks)
sleep "$seconds"
after=$(cpu_ticks)
echo "idle for ${seconds}s after the greeting:"
echo "  cpu time           $(awk -v t=$((after - before)) -v hz="$ticks" 'BEGIN {printf "%.2f s", t / hz}')"
echo "  resident           $(kib Rss) KiB"
echo "  private dirty      $(kib Private_Dirty) KiB (anonymous $(kib Anonymous) KiB)"
echo "  file-backed clean  $(( $(kib Shared_Clean) + $(kib Private_Clean) )) KiB"
echo "  threads            $(awk '$1 == "Threads:" {print $2}' "/proc/$agent_pid/status")"
echo "  shared libraries   $(awk '$6 ~ /\.so/ {print $6}' "/proc/$agent_pid/maps" | sort -u | wc -l)"
# Where the resident pages are: by file (or [anon], [stack], ...) and permissions, largest first.
echo "  resident by mapping (KiB):"
awk '/^[0-9a-f]+-[0-9a-f]+ / {name = ($6 == "") ? "[anon]" : $6; sub(".*/", "", name); key = name " " $2}
     $1 == "Rss:" {rss[key] += $2}
     END {for (k in rss) if (rss[k] > 0) printf "%8d  %s\n", rss[k], k}' "/proc/$agent_pid/smaps" | sort -rn | head -n 12

# Start-up: whole processes, the two commands taking turns so a drift of the machine's speed
# touches both alike; the figure per command is the median of its rounds.
rounds=${STARTUP_ROUNDS:-15}
runs=${STARTUP_RUNS:-40}
round_ms() {  # round_ms CMD...: milliseconds per run over $runs runs
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null; done
  end=$(date +%s%N)
  awk -v ns=$((end - start)) -v n="$runs" 'BEGIN {printf "%.2f", ns / n / 1e6}'
}
agent_ms=()
true_ms=()
for _ in $(seq "$rounds"); do
  agent_ms+=("$(round_ms "$build/agent/jorv-agent" --version)")
  true_ms+=("$(round_ms /bin/true)")
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
echo "start-up, median of $rounds rounds of $runs runs:"
echo "  jorv-agent --version  $(median "${agent_ms[@]}") ms"
echo "  /bin/true             $(median "${true_ms[@]}") ms"
