#!/usr/bin/env bash
# Builds every libFuzzer target with clang (ASan + UBSan, the libraries instrumented for coverage)
# in build/fuzz and runs each for a while on a seed corpus of realistic inputs of its own kind.
#   bash fuzz/run.sh [seconds per target, default 30] [target ...]   (default: every fuzz/*_fuzz.cpp)
# Every target runs even when an earlier one fails; the script then exits non-zero and names them.
# Corpora grow in build/fuzz/corpus-<target>; a crash leaves its input in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
build=build/fuzz
fixtures=tests/agent/fixtures
# Every library gets coverage and AddressSanitizer; fuzz/CMakeLists.txt adds UndefinedBehaviorSanitizer
# to what the targets read with.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DJORV_FUZZ=ON -DJORV_TESTS=OFF -DJORV_BENCH=OFF -DJORV_SANITIZE=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer" >/dev/null
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$build" -j"${JORV_JOBS:-4}" --target "${targets[@]}"

seed() {  # seed <name> <text with printf escapes: \n, \r, \t, \0, \xHH>
  printf '%b' "$2" >"$corpus/$1"
}
fixture() {  # fixture <file in tests/agent/fixtures>...
  for f in "$@"; do cp "$fixtures/$f" "$corpus/$f"; done
}
json_seeds() {
  seed welcome '{"type":"welcome","device_id":"d-1","heartbeat_interval_secs":30,"ice_servers":[{"urls":["stun:stun.example.net:3478"],"username":"u","credential":"c"}]}'
  seed run_script '{"type":"run_script","step_id":"s-1","interpreter":"/bin/zsh","script":"echo hi\\n","timeout_secs":60,"args":["-x"],"run_as_user":false,"detached":false}'
  seed config '{"heartbeat_interval_secs":30,"type":"config","extra":[1,{"a":null}]}'
  seed command '{"type":"command","id":"c","kind":"mouse_jiggler","payload":{"enabled":true,"n":[1.5e3,-0,null,"\\u00e9\\ud83d\\ude00"]}}'
  seed heartbeat '{"type":"heartbeat","device_id":"d","build_id":"b","uptime_secs":12,"envelope":{"ts":"2026-03-01T08:15:00.120Z"}}'
  seed chunk '{"type":"file_download_chunk","device_id":"d","session_id":"s","transfer_id":"t","seq":3,"data_base64":"Zm9vYmFy","envelope":{"ts":"2026-03-01 10:15:00+02:00"}}'
  seed sample '{"type":"sample","device_id":"d","token":"t","small":1,"medium":2,"large":3,"offset":-4,"ratio":0.5,"at":"2026-03-01T08:15:00Z","colour":{"dark_blue":null},"points":[[1,2]],"settings":["n",false,null],"payload":{}}'
  seed wrapped '["wrapped",{"kind":"key","text":"k"},"no","only",null]'
  seed redeem '{"device_id":"d","device_token":"t","heartbeat_interval_secs":30,"policy":{"x":[]}}'
  seed base64 'Zm9vYmFyYmF6'
  seed timestamp '2026-03-01T08:15:00.123456789+02:00'
}
# One line each, as the daemon and the desktop helper exchange them.
helper_lines=(
  '{"type":"query_permissions"}'
  '{"type":"session_start","session_id":"rd-1"}'
  '{"type":"session_stop","session_id":"rd-1"}'
  '{"type":"list_displays"}'
  '{"type":"select_display","display_id":2}'
  '{"type":"clipboard_set","text":"copied \\u00e9"}'
  '{"type":"clipboard_get"}'
  '{"type":"shutdown"}'
  '{"type":"permissions","state":{"screen_recording":true,"accessibility":false,"input_monitoring":false,"display_count":1}}'
  '{"type":"displays","displays":[{"id":1,"name":"Built-in Retina Display","x":0,"y":0,"width":1512,"height":982,"is_primary":true}]}'
  '{"type":"ack"}'
  '{"type":"error","message":"invalid request: unknown variant `nope`"}'
)
seeds_for() {  # seeds_for <target>: fills $corpus
  case "$1" in
    agent_message_fuzz|server_message_fuzz|json_reader_fuzz) json_seeds ;;
    helper_messages_fuzz)
      for i in "${!helper_lines[@]}"; do seed "line$i" "${helper_lines[$i]}"; done ;;
    helper_line_fuzz)  # line limit byte, piece size byte, then the connection's bytes
      seed one '\xff\x07{"type":"query_permissions"}\n'
      seed several '\xff\x10{"type":"session_start","session_id":"rd-1"}\r\n{"type":"list_displays"}\n\n  \n{"type":"shutdown"}'
      seed too_long '\x20\x03{"type":"clipboard_set","text":"far too long for the limit"}\n'
      seed not_utf8 '\x80\x05{"type":"clipboard_set","text":"\xc3\x28"}\n{"type":"ack"}\n' ;;
    config_fuzz)
      seed enrolled 'server_url = "https://jorv.example.com/"\ndevice_id = "8d0f6c2e-3b1a-4e5f-9c7d-2a6b4e8f1c3d"\ndevice_token = "tok-9f8e7d"\nagent_version = "0.1.0"\n'
      seed protected 'agent_version = "0.1.0"\ndevice_id = "dev-1"\ndevice_token = "t"\ndevice_token_protected = "macos-system-keychain-v1"\nlog_filter = "info,jorv_agent::run=debug"\nserver_url = "https://jorv.example.com"\nsupport_mode = "ad_hoc"\n\n[linux]\ndisplay_backend = "x11"\n\n[linux.remote_input]\npolicy = "portal-only"\n\n[linux.shm_capture]\nenabled = false\n\n[linux.xtest_input]\nenabled = true\n'
      seed inline 'server_url = "http://127.0.0.1:8080"\ndevice_id = "d"\ndevice_token = """multi\nline"""\nagent_version = 2026-03-01T08:15:00Z\nlinux = { shm_capture = [true], remote_input = { policy = { auto = {} } } }\nsupport_mode = { persistent = [] }\n' ;;
    log_filter_fuzz)
      seed default 'info,jorv_agent=info'
      seed verbose 'warn,jorv_agent::run=trace,jorv_agent::remote_helper=debug'
      seed off 'jorv_agent=off, hyper , DEBUG' ;;
    log_ring_fuzz)  # ring size bytes, then pieces between NUL bytes
      seed event '\x05\x08 INFO jorv_agent::run: received command (no-op) id="c1" kind="x" payload=String("\\u{1}")\n\0a\r\nb\n\nc'
      seed bytes '\x00\x00\xff\xfe\xc3\x28 bad\r\0\xe2\x82\xac\xe2\x82\0long line of text that is longer than sixty-four bytes for the tiny ring budget' ;;
    softwareupdate_list_fuzz) fixture softwareupdate_list.txt softwareupdate_list_restart_line.txt softwareupdate_none.txt ;;
    brew_outdated_fuzz) fixture brew_outdated_v2.json ;;
    brew_list_fuzz) fixture brew_list_versions.txt ;;
    ifconfig_fuzz) fixture ifconfig_en0.txt ifconfig_lo0.txt ifconfig_bridge0.txt ifconfig_utun0.txt ;;
    console_user_fuzz)
      seed stat 'alice\n'
      seed id '501\n'
      seed dscl '_amavisd                 83\n_analyticsd              263\nalice                    501\nbob                      502\ndaemon                   1\nnobody                   -2\nroot                     0\n' ;;
    sw_vers_fuzz)
      seed sonoma '14.5\n'
      seed sequoia '15.0.1\n'
      seed monterey '12.3\n' ;;
    wake_on_lan_fuzz)
      seed colons '00:11:22:AA:bb:cc'
      seed dashes '00-11-22-33-44-55'
      seed bare '001122334455' ;;
    command_line_fuzz)  # the arguments after the program name, between NUL bytes
      seed run 'run\0--config\0/Library/Application Support/jorv/agent.toml'
      seed enroll 'enroll\0--server\0https://jorv.example.com\0--code=ABCD-1234\0--support-mode\0ad_hoc'
      seed helper 'remote-helper\0--connect\0127.0.0.1:50123\0--device-id\0dev-1'
      seed install 'install\0--binary=/usr/local/bin/jorv-agent\0--\0extra'
      seed help 'help\0enroll'
      seed version '--version' ;;
    server_url_fuzz)  # addresses as operators type them for --server
      seed url-https 'https://rmm.example.com'
      seed url-slashes 'https://rmm.example.com:8443/base///'
      seed url-upper 'HTTPS://RMM.Example.com/Tenant?x=1'
      seed url-loopback 'http://127.0.0.1:8080/'
      seed url-v6 'wss://[::1]:9443/api'
      seed url-bare 'rmm.example.com:443'
      seed url-userinfo 'https://admin:secret@rmm.example.com/'
      seed url-mapped 'http://[::ffff:127.0.0.1]:80/#frag' ;;
  esac
}

mkdir -p "$build/artifacts"
failed=()
for t in "${targets[@]}"; do
  corpus="$build/corpus-$t"
  mkdir -p "$corpus"
  seeds_for "$t"
  echo "== $t for ${seconds}s"
  if ! ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} "$build/fuzz/$t" -max_total_time="$seconds" -max_len=4096 \
    -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 "$corpus"; then
    failed+=("$t")
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]} (inputs in $build/artifacts/)" >&2
  exit 1
fi
echo "every fuzz target ran clean"
