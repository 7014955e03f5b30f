#!/usr/bin/env bash
# Builds every libFuzzer target with clang (ASan + UBSan, the libraries instrumented for coverage)
# in build/fuzz and runs each for a while on a seed corpus made from realistic texts.
#   bash fuzz/run.sh [seconds per target, default 30]
# Corpora grow in build/fuzz/corpus-<target>; a crash leaves its input in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=build/fuzz
# Every library gets coverage and AddressSanitizer; fuzz/CMakeLists.txt adds UndefinedBehaviorSanitizer
# to what the targets read with.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DJORV_FUZZ=ON -DJORV_TESTS=OFF -DJORV_BENCH=OFF -DJORV_SANITIZE=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer" >/dev/null
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build "$build" -j"${JORV_JOBS:-4}" --target "${targets[@]}"

seed() {  # seed <dir> <name> <text>
  printf '%s' "$3" >"$1/$2"
}
mkdir -p "$build/artifacts"
for t in "${targets[@]}"; do
  corpus="$build/corpus-$t"
  mkdir -p "$corpus"
  seed "$corpus" welcome '{"type":"welcome","device_id":"d-1","heartbeat_interval_secs":30,"ice_servers":[{"urls":["stun:stun.example.net:3478"],"username":"u","credential":"c"}]}'
  seed "$corpus" run_script '{"type":"run_script","step_id":"s-1","interpreter":"/bin/zsh","script":"echo hi\n","timeout_secs":60,"args":["-x"],"run_as_user":false,"detached":false}'
  seed "$corpus" config '{"heartbeat_interval_secs":30,"type":"config","extra":[1,{"a":null}]}'
  seed "$corpus" command '{"type":"command","id":"c","kind":"mouse_jiggler","payload":{"enabled":true,"n":[1.5e3,-0,null,"\u00e9\ud83d\ude00"]}}'
  seed "$corpus" heartbeat '{"type":"heartbeat","device_id":"d","build_id":"b","uptime_secs":12,"envelope":{"ts":"2026-03-01T08:15:00.120Z"}}'
  seed "$corpus" chunk '{"type":"file_download_chunk","device_id":"d","session_id":"s","transfer_id":"t","seq":3,"data_base64":"Zm9vYmFy","envelope":{"ts":"2026-03-01 10:15:00+02:00"}}'
  seed "$corpus" sample '{"type":"sample","device_id":"d","token":"t","small":1,"medium":2,"large":3,"offset":-4,"ratio":0.5,"at":"2026-03-01T08:15:00Z","colour":{"dark_blue":null},"points":[[1,2]],"settings":["n",false,null],"payload":{}}'
  seed "$corpus" wrapped '["wrapped",{"kind":"key","text":"k"},"no","only",null]'
  seed "$corpus" redeem '{"device_id":"d","device_token":"t","heartbeat_interval_secs":30,"policy":{"x":[]}}'
  seed "$corpus" base64 'Zm9vYmFyYmF6'
  seed "$corpus" timestamp '2026-03-01T08:15:00.123456789+02:00'
  case $t in
    server_url_fuzz)  # addresses as operators type them for --server
      seed "$corpus" url-https 'https://rmm.example.com'
      seed "$corpus" url-slashes 'https://rmm.example.com:8443/base///'
      seed "$corpus" url-upper 'HTTPS://RMM.Example.com/Tenant?x=1'
      seed "$corpus" url-loopback 'http://127.0.0.1:8080/'
      seed "$corpus" url-v6 'wss://[::1]:9443/api'
      seed "$corpus" url-bare 'rmm.example.com:443'
      seed "$corpus" url-userinfo 'https://admin:secret@rmm.example.com/'
      seed "$corpus" url-mapped 'http://[::ffff:127.0.0.1]:80/#frag'
      ;;
  esac
  echo "== $t for ${seconds}s"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} "$build/fuzz/$t" -max_total_time="$seconds" -max_len=4096 \
    -artifact_prefix="$build/artifacts/" -print_final_stats=1 "$corpus"
done
