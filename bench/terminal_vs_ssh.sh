#!/usr/bin/env bash
# Terminals next to the tool an administrator would use instead: starts a private `sshd` on
# loopback (a throwaway host key, key-only logins, everything in a private scratch folder, its
# /run/sshd in a mount namespace of its own), runs `terminal_bench` with its `ssh` cases switched on,
# all cases interleaved at random over the repetitions, and prints the medians and the medians of
# the ratios of each repetition's pairs. Stops the sshd it started, by its pid.
#   bench/terminal_vs_ssh.sh [repetitions=5] [build dir=build/rel] [benchmark filter=all]
# Needs openssh-server and openssh-client, a Release tree with the benchmarks and the dev-server,
# root (sshd and the mount namespace) and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=${1:-5}
build=${2:-build/rel}
filter=${3:-.}
for bin in "$build/bench/terminal_bench" "$build/tools/dev-server" /usr/sbin/sshd /usr/bin/ssh; do
  [ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
done

work=$(mktemp -d)
sshd_pid=""
cleanup() {
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ssh-keygen -q -t ed25519 -N '' -C bench-host -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -C bench-user -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# A port found free may be taken before sshd binds it: try a few.
for attempt in 1 2 3 4 5; do
  port=$(free_port)
  cat >"$work/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
PrintMotd no
PrintLastLog no
AcceptEnv SHLVL
EOF
  unshare --mount --propagation private sh -c \
    'mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 755 /run/sshd && exec /usr/sbin/sshd -D -e -f "$1"' \
    sh "$work/sshd_config" 2>"$work/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 100); do
    grep -q "Server listening" "$work/sshd.log" && break
    kill -0 "$sshd_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "Server listening" "$work/sshd.log" && break
  kill "$sshd_pid" 2>/dev/null || true
  wait "$sshd_pid" 2>/dev/null || true
  sshd_pid=""
done
[ -n "$sshd_pid" ] || { echo "sshd did not start:" >&2; cat "$work/sshd.log" >&2; exit 1; }

# No shell reads the account's rc files: what they do (a tool's shims rehashing under a lock,
# say) is neither terminal's cost, and it took up to a minute on a busy machine. The agent's
# shell gets an empty home; sshd's `bash -c` skips ~/.bashrc when it is not the top-level shell,
# and the echo case's remote shell gets the same empty home (JORV_BENCH_SSH_SHELL).
mkdir -m 700 "$work/home"
export HOME="$work/home"
export JORV_BENCH_SSH_SHELL="exec env HOME=$work/home bash -i"
export JORV_BENCH_SSH="-F /dev/null -o SetEnv=SHLVL=1 -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=$work/known_hosts \
-o LogLevel=ERROR -i $work/user_key -p $port $(id -un)@127.0.0.1"
ssh $JORV_BENCH_SSH true || { echo "cannot log in to the private sshd" >&2; exit 1; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/terminal_bench" --benchmark_filter="$filter" --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
  --benchmark_format=json --benchmark_out="$work/results.json" --benchmark_out_format=json >/dev/null
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work/results.json" <<'EOF'
import json, statistics, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") != "iteration" or b.get("error_occurred"):
        continue
    name = "/".join(p for p in b["run_name"].split("/") if ":" not in p and not p.endswith("_time"))
    runs.setdefault(name, []).append(b)
def times(name):  # seconds per run, in repetition order
    return [b["real_time"] / {"ms": 1e3, "us": 1e6, "ns": 1e9, "s": 1}[b["time_unit"]] for b in runs.get(name, [])]
def counter(name, key):
    return [b[key] for b in runs.get(name, []) if key in b]
def med(xs):
    return statistics.median(xs) if xs else float("nan")
def ratios(a, b):  # a / b for each repetition
    return [x / y for x, y in zip(a, b)]
direct, terminal = times("BM_PtyOutputReadDirectly"), times("BM_TerminalOutputToDevServer")
ssh_tt, ssh_t = times("BM_SshOutput/tty"), times("BM_SshOutput/notty")
print(f"stream, medians over {len(terminal)} runs (s): direct read {med(direct):.3f}, terminal {med(terminal):.3f}, "
      f"ssh -tt {med(ssh_tt):.3f}, ssh -T {med(ssh_t):.3f}")
print(f"  terminal speed vs direct read (direct/terminal): {med(ratios(direct, terminal)):.2f}x (goal >= 0.5x)")
print(f"  terminal speed vs ssh -tt (ssh/terminal):        {med(ratios(ssh_tt, terminal)):.2f}x (goal >= 1.5x)")
print(f"  terminal speed vs ssh -T (ssh/terminal):         {med(ratios(ssh_t, terminal)):.2f}x")
for name, label in [("BM_KeystrokeEchoThroughDevServer", "terminal via dev-server"),
                    ("BM_KeystrokeEchoRoundTrip", "terminal, agent only"),
                    ("BM_SshKeystrokeEcho", "ssh -tt")]:
    p50, p99 = counter(name, "median_us"), counter(name, "p99_us")
    print(f"echo {label}: p50 {med(p50):.0f} us, p99 {med(p99):.0f} us (medians over {len(p50)} runs)")
ours, theirs = counter("BM_KeystrokeEchoThroughDevServer", "median_us"), counter("BM_SshKeystrokeEcho", "median_us")
print(f"  echo p50 terminal/ssh, median of pairs: {med(ratios(ours, theirs)):.2f}")
EOF
