#!/usr/bin/env bash
# A server name whose address changes while the client is trying to reach
# it, as after a fail-over or a dynamic-DNS update: every connection attempt
# must look the name up again rather than keep dialling the first answer.
# In a private network and mount namespace the name is given by a hosts file
# of our own, bind-mounted over /etc/hosts: first it points at an address
# where nothing listens; once the client has failed there twice it points
# at the development server, and the next attempt must register.
#
# Usage: server_moves.sh BUILD_DIR. Exit 77 (skipped) where namespaces are
# not to be had.
set -euo pipefail

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

build=$1
enter_namespaces nm "private network and mount namespaces" "$@"

ip link set lo up
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  umount /etc/hosts 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT


# Private to this mount namespace; rewritten in place (same file), as the
# bind mount follows the file, not its name.
hosts=$work/hosts
echo "127.0.0.3 relay.velmora.test" >"$hosts"
mount --bind "$hosts" /etc/hosts
[ "$(getent hosts relay.velmora.test | awk '{print $1}')" = 127.0.0.3 ] || fail "the private hosts file is not used"

port=18882
"$build/velmora-devserver" -listen "127.0.0.2:$port" >"$work/dev.out" 2>"$work/dev.log" &
pids+=($!)
wait_lines "$work/dev.out" '^pin: ' 1 10 || fail "the devserver did not start"
pin=$(sed -n 's/^pin: //p' "$work/dev.out")

"$build/velmora-client" -ui=false -server "relay.velmora.test:$port" -cert-pin "$pin" 127.0.0.1 9 2>"$work/client.log" &
pids+=($!)
failed='\[client\] kết nối control thất bại: '
wait_lines "$work/client.log" "$failed" 2 20 || fail "the client did not fail twice at the dead address"
grep -q -- "${failed}dial tcp 127.0.0.3:$port" "$work/client.log" || fail "the failures do not name the address the name had"

echo "127.0.0.2 relay.velmora.test" >"$hosts"
moved=$(now)
wait_lines "$work/client.log" '\[client\] đăng ký thành công' 1 20 || fail "no registration after the name moved"
took=$(calc "$(now) - $moved")
attempts=$(grep -c -- "$failed" "$work/client.log")
printf 'registered %.1f s after the name moved, after %d failed attempts at its old address\n' "$took" "$attempts"
# The back-off after two or three failures is at most 5 s: the first
# attempt after the move reached the new address.
[ "$attempts" -le 3 ] || fail "$attempts attempts failed: the attempts after the move still went to the old address"
