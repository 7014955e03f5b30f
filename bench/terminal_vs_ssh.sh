#!/usr/bin/env bash
# Terminals next to the tool an administrator would use instead: starts a private `sshd` on
# loopback (scripts/lib/private_sshd.sh), runs `terminal_bench` with its `ssh` cases switched on,
# all cases interleaved at random over the repetitions, and prints the medians and the medians of
# the ratios of each repetition's pairs. Stops the sshd it started, by its pid.
#   bench/terminal_vs_ssh.sh [repetitions=5] [build dir=build/rel] [benchmark filter=all]
# Needs openssh-server and openssh-client, a Release tree with the benchmarks and the dev-server,
# root (sshd and the mount namespace) and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/private_sshd.sh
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

start_private_sshd

# No shell reads the account's rc files: what they do (a tool's shims rehashing under a lock,
# say) is neither terminal's cost, and it took up to a minute on a busy machine. The agent's
# shell gets an empty home; sshd's `bash -c` skips ~/.bashrc when it is not the top-level shell,
# and the echo case's remote shell gets the same empty home (JORV_BENCH_SSH_SHELL).
mkdir -m 700 "$work/home"
export HOME="$work/home"
export JORV_BENCH_SSH_SHELL="exec env HOME=$work/home bash -i"
export JORV_BENCH_SSH="-F $work/ssh_config -o SetEnv=SHLVL=1 jorv-bench"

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
def by_repetition(name):  # (p50, p99) of each repetition that ran
    return {b.get("repetition_index", 0): (b["median_us"], b["p99_us"]) for b in runs.get(name, []) if "median_us" in b}
echo_ours, echo_ssh = by_repetition("BM_KeystrokeEchoThroughDevServer"), by_repetition("BM_SshKeystrokeEcho")
for i in sorted(echo_ours.keys() & echo_ssh.keys()):
    (a, a99), (b, b99) = echo_ours[i], echo_ssh[i]
    print(f"  repetition {i + 1}: terminal p50 {a:.0f} us p99 {a99:.0f} us, ssh p50 {b:.0f} us p99 {b99:.0f} us, "
          f"p50 ratio {a / b:.2f}")
EOF
