#!/usr/bin/env bash
# The agent's file transfers against what an administrator would use instead: runs
# bench/file_transfer_bench (Release) with an OpenSSH server of its own on 127.0.0.1, so each round
# of the 50 MiB download and of the 128 MiB chunked upload also times `scp` of the same file, with
# a fresh connection each time as a user runs it. The server (scripts/lib/private_sshd.sh) has a
# throwaway host key, accepts only a throwaway user key, and lives in a private scratch folder;
# this script starts it and ends it.
#   bench/transfers_vs_scp.sh [build dir=build/rel] [rounds=7] [benchmark filter=both]
# Needs openssh-server and openssh-client (scripts/install-deps.sh). The figures are medians of the
# interleaved rounds; the ratios are of those medians, so quote them with the machine's load.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/private_sshd.sh
build=${1:-build/rel}
rounds=${2:-7}
filter=${3:-'BM_DownloadOverTls|BM_ChunkedUploadOverTls/128'}
bench="$build/bench/file_transfer_bench"
[ -x "$bench" ] || { echo "missing $bench: build the Release tree with the benchmarks first" >&2; exit 1; }
[ -x /usr/sbin/sshd ] && command -v scp >/dev/null || { echo "needs openssh-server and openssh-client" >&2; exit 1; }

work=$(mktemp -d)
sshd_pid=""
cleanup() {
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
  [ -n "$sshd_pid" ] && wait "$sshd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_private_sshd

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
JORV_BENCH_SSH_CONFIG="$work/ssh_config" JORV_BENCH_SSH_HOST=jorv-bench JORV_BENCH_ROUNDS="$rounds" \
  "$bench" --benchmark_filter="$filter" --benchmark_counters_tabular=true
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
