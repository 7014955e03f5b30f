#!/usr/bin/env bash
# Sets up, builds the agent and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${JORV_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJORV_TESTS=OFF -DJORV_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target jorv-agent
"$build/agent/jorv-agent" version
