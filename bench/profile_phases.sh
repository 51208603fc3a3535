#!/usr/bin/env bash
# Where the tunnel's time goes in each phase of the relay benchmark: both ends
# profiled with perf (cpu-clock samples, frame-pointer call chains) and their
# system calls counted with strace -c, per phase, each on a fresh tunnel.
#
#   bash bench/profile_phases.sh [BIN_DIR] [OUT_DIR]
#
# BIN_DIR holds velmora-client, velmora-devserver and velmora-loadgen
# (default build-rel/, as scripts/bench.sh builds it); OUT_DIR gets one folder
# per phase and run kind, and a summary per phase and end (default
# build/bench/profile/). Phases: open (1000 connections, 64 at a time), firstbyte
# (1000 fresh connections in turn), bulkup and bulkdown (1 GiB each). Each phase
# runs three times: under perf, under strace, and alone for the figures and the
# CPU ticks of each end. Everything listens on and connects to 127.0.0.1;
# only the processes started here are ended, by their pids. Installs perf and
# strace when missing; attaching to one's own processes must be allowed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh linux-perf strace
BIN=$(realpath "${1:-build-rel}")
OUT=$(realpath -m "${2:-build/bench/profile}")
mkdir -p "$OUT"

started=()
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

wait_for() {  # wait_for FILE PATTERN: up to 10 s
  for _ in $(seq 100); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "profile_phases: no '$2' in $1" >&2
  return 1
}

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# run_phase PHASE DIR MODE: a fresh service, devserver and client; the phase's
# load with MODE (perf, strace or plain) attached to both ends.
run_phase() {
  local phase=$1 dir=$2 mode=$3
  mkdir -p "$dir"
  "$BIN/velmora-loadgen" serve -port 0 >"$dir/service.out" &
  local service=$!
  started+=("$service")
  wait_for "$dir/service.out" .
  local service_port listen public
  service_port=$(head -1 "$dir/service.out")
  listen=$(free_port)
  public=$(free_port)
  "$BIN/velmora-devserver" -listen "127.0.0.1:$listen" -public-port "$public" >"$dir/devserver.out" 2>"$dir/devserver.err" &
  local dev=$!
  started+=("$dev")
  wait_for "$dir/devserver.out" '^pin: '
  local pin
  pin=$(sed -n 's/^pin: //p' "$dir/devserver.out")
  "$BIN/velmora-client" -server "127.0.0.1:$listen" -cert-pin "$pin" -ui=false 127.0.0.1 "$service_port" \
    >"$dir/client.out" 2>"$dir/client.err" &
  local client=$!
  started+=("$client")
  wait_for "$dir/client.err" 'public port'
  sleep 0.5

  local load
  case $phase in
    open) load=(concurrent -port "$public" -conns 1000 -batch 64 -seconds 2 -size 32 -hold 0) ;;
    firstbyte) load=(firstbyte -port "$public" -count 1000) ;;
    bulkup) load=(bulk -port "$public" -dir up -bytes 1073741824) ;;
    bulkdown) load=(bulk -port "$public" -dir down -bytes 1073741824) ;;
  esac

  local watchers=()
  case $mode in
    perf)
      perf record -e cpu-clock -F 2000 -g -o "$dir/client.perf" -p "$client" 2>/dev/null &
      watchers+=($!)
      perf record -e cpu-clock -F 2000 -g -o "$dir/devserver.perf" -p "$dev" 2>/dev/null &
      watchers+=($!)
      sleep 0.5
      ;;
    strace)
      strace -c -f -o "$dir/client.strace" -p "$client" 2>/dev/null &
      watchers+=($!)
      strace -c -f -o "$dir/devserver.strace" -p "$dev" 2>/dev/null &
      watchers+=($!)
      sleep 0.5
      ;;
  esac
  local client_before dev_before
  client_before=$(ticks "$client")
  dev_before=$(ticks "$dev")
  "$BIN/velmora-loadgen" "${load[@]}" </dev/null >"$dir/result.txt"
  echo "cpu ticks ($(getconf CLK_TCK)/s): client $(($(ticks "$client") - client_before)), devserver $(($(ticks "$dev") - dev_before))" \
    >>"$dir/result.txt"
  for pid in "${watchers[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${watchers[@]}"; do wait "$pid" 2>/dev/null || true; done
  kill "$client" "$dev" "$service" 2>/dev/null || true
  wait "$client" "$dev" "$service" 2>/dev/null || true
  started=()
}

# `head` closes the pipes early, which pipefail would count as a failure.
summary() (  # summary PHASE END
  set +o pipefail
  local phase=$1 end=$2
  echo "## $phase, $end"
  echo "figures: $(tr '\n' ' ' <"$OUT/$phase-plain/result.txt")"
  echo "samples by library:"
  perf report -i "$OUT/$phase-perf/$end.perf" --no-children --sort dso -q -g none 2>/dev/null | grep -v '^$' | head -6
  echo "top functions (self):"
  perf report -i "$OUT/$phase-perf/$end.perf" --no-children --sort dso,sym -q -g none 2>/dev/null | grep -v '^$' | head -12
  echo "system calls (strace -c):"
  head -14 "$OUT/$phase-strace/$end.strace"
)

for phase in open firstbyte bulkup bulkdown; do
  for mode in perf strace plain; do
    echo "profile_phases: $phase under $mode" >&2
    run_phase "$phase" "$OUT/$phase-$mode" "$mode"
  done
  for end in client devserver; do summary "$phase" "$end" >"$OUT/$phase-$end.txt"; done
done
echo "profile_phases: summaries in $OUT/*-client.txt and $OUT/*-devserver.txt" >&2
