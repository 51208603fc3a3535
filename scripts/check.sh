#!/usr/bin/env bash
# The concurrency-heavy suites under ThreadSanitizer (in build-tsan/): event
# loops and task groups, the control session, the proxy and its data
# connections, byte streams, HTTP streams and UDP sessions, the inspector's
# capture. Run it before an issue that touches any of them is called done.
# Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_TSAN=ON -DVELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan --target unit_tests loopback_tests velmora-client velmora-devserver
suites=(
  TaskGroup AsyncMutex LatestQueue OnceFlag OpDeadline WorkerCounter
  TrafficLoop DisplayLoop ConsoleWriter StalledTerminal
  ControlSession ControlTransport Supervisor
  ProxyTest ProxySplice ProxyIgnored DataConnection TcpForwarding
  StreamConnAsioTest StreamConn TlsConn WebSocketConn
  BufferedRequests HTTPStreams HTTPEndToEnd
  DatagramConn UDPChannel PublicUDP UDPForwarding UDPEndToEnd
  Fault RestartUnderLoad TerminalHandBack
  CaptureStore Inspector
)
pattern=$(IFS='|'; echo "${suites[*]}")
# Every report is a failure; second_deadlock_stack makes lock-order reports
# name both sides.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
ctest --test-dir build-tsan --output-on-failure --timeout 900 -j "$(nproc)" \
  -R "($pattern)" "$@"
