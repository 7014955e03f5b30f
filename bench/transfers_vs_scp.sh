#!/usr/bin/env bash
# The agent's file transfers against what an administrator would use instead: runs
# bench/file_transfer_bench (Release) with an OpenSSH server of its own on 127.0.0.1, so each round
# of the 50 MiB download and of the 128 MiB chunked upload also times `scp` of the same file, with
# a fresh connection each time as a user runs it. The server has a throwaway host key, accepts only
# a throwaway user key, and lives in a private scratch folder; this script starts it and ends it.
#   bench/transfers_vs_scp.sh [build dir=build/rel] [rounds=7]
# Needs openssh-server and openssh-client (scripts/install-deps.sh). The figures are medians of the
# interleaved rounds; the ratios are of those medians, so quote them with the machine's load.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/rel}
rounds=${2:-7}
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

ssh-keygen -q -t ed25519 -N '' -C jorv-bench-host -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -C jorv-bench-user -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
GSSAPIAuthentication no
UseDNS no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
PrintMotd no
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
cat >"$work/ssh_config" <<EOF
Host jorv-bench
  HostName 127.0.0.1
  Port $port
  User $(id -un)
  IdentityFile $work/user_key
  IdentitiesOnly yes
  GSSAPIAuthentication no
  UserKnownHostsFile $work/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
  LogLevel ERROR
EOF
echo "[127.0.0.1]:$port $(cat "$work/host_key.pub")" >"$work/known_hosts"
# A root sshd wants its privilege-separation folder; the package's service makes the same one.
[ "$(id -u)" -ne 0 ] || mkdir -p -m 755 /run/sshd
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
sshd_pid=$!
for _ in $(seq 50); do
  ssh -F "$work/ssh_config" jorv-bench true 2>/dev/null && break
  sleep 0.1
done
ssh -F "$work/ssh_config" jorv-bench true || { cat "$work/sshd.log" >&2; exit 1; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
JORV_BENCH_SSH_CONFIG="$work/ssh_config" JORV_BENCH_SSH_HOST=jorv-bench JORV_BENCH_ROUNDS="$rounds" \
  "$bench" --benchmark_filter='BM_DownloadOverTls|BM_ChunkedUploadOverTls/128' --benchmark_counters_tabular=true
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
