#!/usr/bin/env bash
# A path to the server that goes silent, as after a router re-dial or a
# laptop's sleep: no reset, no ICMP, every packet of the server's port
# dropped both ways. In a private network namespace the devserver and the
# client talk over its loopback; nftables cuts the path once the client has
# registered. The client must notice within 60 s (its heartbeat keeps a ping
# in flight) and register again once the path is back.
#
# Usage: dead_path.sh BUILD_DIR [tls|wss]. With wss the tunnel is an HTTP
# one whose control connection is a WebSocket, which also has a read
# deadline of its own; the bound must hold there as well. Exit 77 (skipped)
# where namespaces or nftables are not to be had.
set -euo pipefail

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

build=$1
transport=${2:-tls}
command -v nft >/dev/null || { echo "SKIP: nft is missing (Debian's nftables; scripts/setup.sh installs it)"; exit 77; }
enter_namespaces n "private network namespaces" "$@"

ip link set lo up
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT


port=18882
"$build/velmora-devserver" -listen "127.0.0.1:$port" >"$work/dev.out" 2>"$work/dev.log" &
pids+=($!)
wait_lines "$work/dev.out" '^pin: ' 1 10 || fail "the devserver did not start"
pin=$(sed -n 's/^pin: //p' "$work/dev.out")

if [ "$transport" = wss ]; then
  tunnel=(-server "wss://127.0.0.1:$port/_connector/wss" -proto http)
else
  tunnel=(-server "127.0.0.1:$port")
fi
"$build/velmora-client" -ui=false "${tunnel[@]}" -cert-pin "$pin" 127.0.0.1 9 2>"$work/client.log" &
pids+=($!)
# An HTTP tunnel's registration is logged as its public address.
if [ "$transport" = wss ]; then registered='\[client\] Public URL: '; else registered='\[client\] đăng ký thành công'; fi
wait_lines "$work/client.log" "$registered" 1 20 || fail "the client did not register"

nft -f - <<NFT
table inet silence {
  chain in { type filter hook input priority 0; tcp dport $port drop; tcp sport $port drop; }
  chain out { type filter hook output priority 0; tcp dport $port drop; tcp sport $port drop; }
}
NFT
cut=$(now)
wait_lines "$work/client.log" '\[client\] control lỗi' 1 90 || fail "the dead path went unnoticed for 90 s"
noticed=$(calc "$(now) - $cut")

nft delete table inet silence
back=$(now)
wait_lines "$work/client.log" "$registered" 2 60 || fail "no new registration within 60 s of the path's return"
again=$(calc "$(now) - $back")

printf '%s: dead path noticed after %.1f s; registered again %.1f s after the path returned\n' "$transport" "$noticed" "$again"
grep -- '\[client\] control lỗi' "$work/client.log" | head -1
[ "$(awk "BEGIN { print ($noticed <= 61) }")" -eq 1 ] || fail "noticed after $noticed s, more than 60 s"
