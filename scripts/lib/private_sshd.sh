# A private OpenSSH server on 127.0.0.1 for the benchmarks that compare the agent with ssh and scp:
# sourced. `start_private_sshd` makes a throwaway host key and user key in $work (a private scratch
# folder the caller owns), starts `sshd` on a free port with key-only logins for this account, its
# /run/sshd in a mount namespace of its own so nothing of the machine changes, and sets sshd_pid
# and port. `$work/ssh_config` then names it `jorv-bench` (host key pinned, batch mode). The caller
# ends $sshd_pid. `scp` is served by sshd's own SFTP server: the account's login shell never starts
# for it, so the shell's start-up files (which on a shared machine may wait on locks of their own)
# are not timed as part of the copy. Needs openssh-server and openssh-client, root and python3.

start_private_sshd() {
  ssh-keygen -q -t ed25519 -N '' -C jorv-bench-host -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N '' -C jorv-bench-user -f "$work/user_key"
  cp "$work/user_key.pub" "$work/authorized_keys"
  local attempt
  # A port found free may be taken before sshd binds it: try a few.
  for attempt in 1 2 3 4 5; do
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$work/sshd_config" <<CONFIG
Port $port
ListenAddress 127.0.0.1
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
PrintLastLog no
AcceptEnv SHLVL
Subsystem sftp internal-sftp
CONFIG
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
  cat >"$work/ssh_config" <<CONFIG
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
CONFIG
  echo "[127.0.0.1]:$port $(cat "$work/host_key.pub")" >"$work/known_hosts"
  ssh -F "$work/ssh_config" jorv-bench true || { echo "cannot log in to the private sshd" >&2; exit 1; }
}
