# A daemon against a development server on loopback over TLS, for the scripts that measure or
# profile one: sourced, with `build` (a tree holding agent/jorv-agent and tools/dev-server) set by
# the caller, and `work` (a private scratch folder) set by `with_scratch` or by the caller, which
# then owns clean-up: ending $server_pid and $agent_pid and removing $work.

# Fails with the build command to run when the tree lacks either program.
require_built() {
  local bin
  for bin in "$build/agent/jorv-agent" "$build/tools/dev-server"; do
    [ -x "$bin" ] || { echo "missing $bin: build the Release tree first (cmake --build $build)" >&2; exit 1; }
  done
}

# start_dev_server [dev-server options]: starts it with a fresh one-shot code, waits for its address
# and sets server_pid, code and url. With --commands-from-stdin its input is the FIFO
# $work/commands, kept open on descriptor 3: lines written there reach the agent.
start_dev_server() {
  code="bench-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
  local input=/dev/null
  if [[ " $* " == *" --commands-from-stdin "* ]]; then
    mkfifo "$work/commands"
    input="$work/commands"
  fi
  "$build/tools/dev-server" --tls --cert-out "$work/server.pem" --code "$code" "$@" \
    <"$input" >"$work/server.out" 2>&1 &
  server_pid=$!
  [ "$input" = /dev/null ] || exec 3>"$work/commands"
  for _ in $(seq 100); do grep -q "listening on" "$work/server.out" && break; sleep 0.1; done
  url=$(sed -n 's/^dev-server listening on //p' "$work/server.out" | head -n1)
  [ -n "$url" ] || { cat "$work/server.out"; exit 1; }
}

# enroll_agent [executable]: enrols it with that server; its configuration is
# $work/conf/agent.toml, its keychain under $work, and the server's certificate is trusted.
enroll_agent() {
  export JORV_EXTRA_CA_FILE="$work/server.pem" JORV_KEYCHAIN_DIR="$work/keychain"
  mkdir -m 700 "$work/conf"
  "${1:-$build/agent/jorv-agent}" enroll --server "$url" --code "$code" --config "$work/conf/agent.toml" >/dev/null
}

# wait_for_greeting [tenths of a second=100]: until the server printed the agent's patch scan, the
# last report of its greeting; fails with the agent's log ($work/agent.log) when it never comes.
wait_for_greeting() {
  for _ in $(seq "${1:-100}"); do grep -q '"type":"patch_scan"' "$work/server.out" && return 0; sleep 0.1; done
  echo "agent did not greet the server" >&2
  [ -f "$work/agent.log" ] && cat "$work/agent.log" >&2
  exit 1
}

# run_agent: starts `jorv-agent run` with the enrolled configuration, its output in $work/agent.log,
# sets agent_pid and waits for its greeting.
run_agent() {
  "$build/agent/jorv-agent" run --config "$work/conf/agent.toml" >"$work/agent.log" 2>&1 &
  agent_pid=$!
  wait_for_greeting
}

# start_enrolled_agent [dev-server options]: the usual start of a measuring script: a scratch
# folder (with_scratch), a development server, an agent enrolled with it and running, greeted.
start_enrolled_agent() {
  with_scratch
  start_dev_server "$@"
  enroll_agent
  run_agent
}

# agent_kib FIELD [file=status]: one figure in KiB of the running agent's /proc/<pid>/<file>
# ("VmRSS", "VmHWM"; "Rss", "Private_Dirty" from smaps_rollup).
agent_kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$agent_pid/${2:-status}"; }

# with_scratch: sets `work` to a fresh private folder and, on exit, ends the agent and the server
# and removes it. A script with more to undo writes its own clean-up instead.
with_scratch() {
  work=$(mktemp -d)
  server_pid=""
  agent_pid=""
  trap 'end_scratch' EXIT
}
end_scratch() {
  exec 3>&- 2>/dev/null || true  # the commands FIFO, when there is one
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
