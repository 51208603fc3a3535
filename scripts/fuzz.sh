#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan, in build-fuzz/) and runs
# them one after another, each bounded in time and in executions.
#
#   bash scripts/fuzz.sh                  every target, 60 s each
#   bash scripts/fuzz.sh control_stream   one target, 60 s
#   bash scripts/fuzz.sh all 1800         every target, 30 min each
#
# Settings from the environment:
#   FUZZ_RUNS   stop a target after this many executions (default 10000000)
#   FUZZ_BUILD  a command that builds: given the build dir and targets
#               (default: cmake --build; on a shared machine point it at the
#               build lock's wrapper)
#   FUZZ_NICE   niceness of the fuzzer (default 19: it yields to work in its
#               own session; with scheduler autogroups on, not to other
#               sessions, so run it under the build lock on a shared machine)
#   FUZZ_WORK   where each target's growing corpus and crash files go
#               (default build-fuzz/fuzz-work); the seed corpus in the tree
#               is only read
# A crash, leak or sanitizer report stops the script with the fuzzer's
# status; the input that caused it is in FUZZ_WORK/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

TARGETS=(origin wss_address udp_packet flags public_udp http_front control_stream ws_stream)
want=${1:-all}
seconds=${2:-60}
runs=${FUZZ_RUNS:-10000000}
build=${FUZZ_BUILD:-"cmake --build"}
work=${FUZZ_WORK:-build-fuzz/fuzz-work}
niceness=${FUZZ_NICE:-19}

if [ "$want" = all ]; then
  selected=("${TARGETS[@]}")
else
  selected=("$want")
fi

cxx=${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++)}
if [ ! -f build-fuzz/build.ninja ]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
    -DVELMORA_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF >/dev/null
fi
build_targets=()
for t in "${selected[@]}"; do build_targets+=("fuzz_$t"); done
if [ "$build" = "cmake --build" ]; then
  cmake --build build-fuzz $(printf -- '--target %s ' "${build_targets[@]}")
else
  $build build-fuzz "${build_targets[@]}"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
top=$PWD
for t in "${selected[@]}"; do
  dir="$work/$t"
  mkdir -p "$dir/corpus"
  echo "== $t: up to $seconds s or $runs executions"
  # One job in one worker process: the fuzzer's own output goes to
  # fuzz-0.log there. The seed directory comes second, so new inputs are
  # written to the first only.
  status=0
  (cd "$dir" && exec nice -n "$niceness" "$top/build-fuzz/fuzz/fuzz_$t" -jobs=1 -workers=1 \
     -max_total_time="$seconds" -runs="$runs" -print_final_stats=1 -artifact_prefix=./ \
     corpus "$top/fuzz/corpus/$t") >/dev/null 2>&1 || status=$?
  grep -E "INITED|DONE|ERROR|SUMMARY|stat::number_of_executed_units|stat::peak_rss" "$dir/fuzz-0.log" || true
  if [ "$status" -ne 0 ]; then
    echo "fuzz_$t failed (status $status); see $dir/fuzz-0.log and the crash-* or leak-* file there" >&2
    exit "$status"
  fi
done
