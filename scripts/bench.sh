#!/usr/bin/env bash
# The relay benchmark: the tunnel against plain loopback, its floor, socat and ssh, all
# on 127.0.0.1; then UDP tunnels, through each of the devserver's channels,
# against datagrams sent straight to the local service. Installs what is missing (Debian packages only), builds the
# client, the development server and the load generator in release mode into
# build-rel/, then runs bench/run_bench.py: a markdown table on standard
# output, progress on standard error, JSON in build/bench/results.json.
# Arguments go to run_bench.py (--setups direct,velmora for a subset,
# --udp-setups udp-direct,udp-public likewise, an empty list for none,
# --keep-logs to keep every process's output, --repeat N and --build
# NAME=DIR to measure builds against each other, --json PATH; see README).
# Then the HTTP tunnel benchmark, bench/run_http_bench.py (wrk at the
# devserver's public HTTP front); `bash scripts/bench.sh http [args]` runs
# that one alone. `bash scripts/bench.sh recovery [args]` measures instead how
# fast a tunnel comes back after its server goes away (bench/recovery_times.py).
set -euo pipefail
cd "$(dirname "$0")/.."

only=""
if [ "${1:-}" = http ] || [ "${1:-}" = recovery ]; then
  only=$1
  shift
fi

bash scripts/setup.sh socat openssh-server openssh-client wrk
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF >/dev/null
ninja -C build-rel -j2 velmora-client velmora-devserver velmora-loadgen velmora-floor >&2

# exec: signals reach the runner directly, which ends everything it started.
case "$only" in
  http) exec /usr/bin/python3 bench/run_http_bench.py "$@" ;;
  recovery) exec /usr/bin/python3 bench/recovery_times.py "$@" ;;
esac
/usr/bin/python3 bench/run_bench.py "$@"
exec /usr/bin/python3 bench/run_http_bench.py
