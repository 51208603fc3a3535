#!/usr/bin/env bash
# Soak: 1000 forced reconnects, then 10 minutes of mixed TCP, HTTP (streamed
# and buffered) and UDP traffic through the client, with the client's
# memory and descriptors sampled every second; fails when either grows past
# its bound after warm-up. Loopback only; every process it starts is ended.
#
#   bash scripts/soak.sh                                      the full run (about 40 minutes)
#   SOAK_RECONNECTS=50 SOAK_SECONDS=60 SOAK_WARMUP=15 bash scripts/soak.sh   a short one
#
# SOAK_SKIP_BUILD=1 uses the binaries already in SOAK_BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${SOAK_BUILD_DIR:-build}
if [ "${SOAK_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target velmora-client velmora-devserver
fi
SOAK_BUILD_DIR=$build exec python3 scripts/soak.py
