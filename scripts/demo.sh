#!/usr/bin/env bash
# One command from a fresh clone to a working tunnel on loopback: installs
# what is missing, configures and builds when the build is not current,
# starts the development server and a sample local service, then runs the
# client with its dashboard in the foreground. Press q or ESC (or Ctrl-C) in
# the dashboard to stop; everything started here is ended.
#
# When standard output is not a terminal the demo checks the tunnel once
# (a line sent through the public side comes back) and exits.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: bash scripts/demo.sh [tcp | http | udp [MODE]]

  tcp (the default)  a tcp tunnel to a line echo service
  http               an http tunnel to a small web origin, reached at the
                     https:// address the dashboard shows (the development
                     server's HTTPS front) and through its plain HTTP front
  udp [MODE]         a udp tunnel to a datagram echo service; MODE is the
                     development server's -udp-mode: public (the default),
                     legacy-sealed or legacy-clear

The lines that say how to reach the tunnel are printed before the dashboard
starts, again after it ends, and kept in build/demo-<tunnel>.txt. The
development server keeps its certificate in its state folder (by default
~/.cache/velmora-devserver), so the pin it prints stays the same from run to
run.
USAGE
}

case ${1:-} in -h | -help | --help | help) usage; exit 0 ;; esac
proto=${1:-tcp}
udp_mode=${2:-public}
case $proto in
  tcp | http) ;;
  udp)
    case $udp_mode in public | legacy-sealed | legacy-clear) ;; *) echo "unknown udp mode: $udp_mode" >&2; usage >&2; exit 2 ;; esac ;;
  *) usage >&2; exit 2 ;;
esac

bash scripts/setup.sh
# Configured once. The build then does nothing when it is current; its two
# lines saying so are left out, so only real work shows. (A dry run cannot
# tell: with the source folders' listings checked at build time, it always
# plans a re-run of CMake and nothing after it.)
targets=(velmora-client velmora-devserver)
if [ ! -f build/build.ninja ]; then
  echo "demo: configuring the build in build/" >&2
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build --target "${targets[@]}" 2>&1 | { grep -vE 'Re-checking globbed directories|^ninja: no work to do' || true; } >&2

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
free_udp_port() {
  python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits for the development server's start-up lines; `devserver_line NAME`
# then gives the value of the line "NAME: value" or "NAME value".
wait_for_devserver() {
  for _ in $(seq 100); do
    grep -q '^pin: ' "$work/devserver.out" && [ -s "$work/service.port" ] && return 0
    kill -0 "$devserver_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "demo: the development server did not start:" >&2
  cat "$work/devserver.log" >&2
  exit 1
}
devserver_line() { sed -n "s/^$1:\{0,1\} //p" "$work/devserver.out" | head -n 1; }

reach_file=build/demo-$proto.txt
client_log=build/demo-client.log

# Runs the client with the dashboard on this terminal. A client that has not
# registered when its first attempt fails is stopped, and its log shown: it
# would otherwise retry for minutes behind a screen that says nothing.
run_client_on_terminal() {
  : >"$client_log"
  # Standard input goes to the client explicitly: a background command would
  # otherwise read /dev/null, and the dashboard would get no keys.
  "${client[@]}" <&0 2>"$client_log" &
  local client_pid=$!
  pids+=("$client_pid")
  (
    for _ in $(seq 300); do
      grep -qE '\[client\] (đăng ký thành công|HTTP Tunnel Active)' "$client_log" && exit 0
      if grep -q '\[client\] kết nối control thất bại' "$client_log"; then
        : >"$work/client.failed"
        kill "$client_pid" 2>/dev/null
        exit 0
      fi
      kill -0 "$client_pid" 2>/dev/null || exit 0
      sleep 0.1
    done
  ) &
  pids+=("$!")
  # Ctrl-C reaches the client too, which stops in order; the demo waits for
  # it rather than leaving at once.
  trap ':' INT TERM
  local status=0
  while :; do
    wait "$client_pid" && status=0 || status=$?
    kill -0 "$client_pid" 2>/dev/null || break
  done
  trap 'exit 130' INT
  trap 'exit 143' TERM
  if [ -e "$work/client.failed" ] || { [ "$status" -ne 0 ] && ! grep -qE '\[client\] (đăng ký thành công|HTTP Tunnel Active)' "$client_log"; }; then
    echo
    echo "----- client log ($client_log) -----"
    cat "$client_log"
    echo "-----"
    echo "demo: the client could not register with the development server (its log is above); stopping." >&2
    exit 1
  fi
  echo
  cat "$reach_file"
  echo
  echo "(kept in $reach_file; the client's log is in $client_log)"
}

# Prints how to reach the tunnel, keeps it in the demo's file, then hands the
# terminal to the client.
show_reach_and_run() {
  printf '%s\n' "$reach" >"$reach_file"
  cat "$reach_file"
  echo
  echo "These lines are kept in $reach_file."
  echo "Starting the client; press q or ESC to stop."
  sleep 2
  run_client_on_terminal
}

# The checks for a run without a terminal: the client in the background, then
# one exchange through the public side.
start_client_in_background() {
  "${client[@]}" 2>"$work/client.log" &
  pids+=($!)
}
show_logs() { cat "$work/client.log" "$work/devserver.log" >&2; }

server_port=$(free_port)

if [ "$proto" = http ]; then
  # The sample web origin: a page, and an event stream that ticks once a second.
  python3 -u - >"$work/service.port" <<'PY' &
import http.server, time
class Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        if self.path == "/events":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.end_headers()
            for i in range(1000):
                self.wfile.write(b"data: tick %d\n\n" % i)
                self.wfile.flush()
                time.sleep(1)
            return
        body = b"hello from the local web origin\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
with Server(("127.0.0.1", 0), Origin) as s:
    print(s.server_address[1], flush=True)
    s.serve_forever()
PY
  pids+=($!)

  http_port=$(free_port)
  build/velmora-devserver -listen "127.0.0.1:$server_port" -http-listen "127.0.0.1:$http_port" \
    -https-listen 127.0.0.1:0 >"$work/devserver.out" 2>"$work/devserver.log" &
  devserver_pid=$!
  pids+=($!)
  wait_for_devserver
  origin_port=$(cat "$work/service.port")
  pin=$(devserver_line pin)
  https_port=$(devserver_line 'https on' | sed 's/.*://')
  ca=$(devserver_line 'https ca')
  [ -n "$https_port" ] && [ -n "$ca" ] || { echo "demo: the development server has no HTTPS front" >&2; exit 1; }

  host="demo.localhost"
  url="https://$host:$https_port/"
  client=(build/velmora-client -server "127.0.0.1:$server_port" -cert-pin "$pin" -proto http
          -subdomain demo 127.0.0.1 "$origin_port")

  if [ ! -t 1 ]; then
    start_client_in_background
    python3 - "$https_port" "$host" "$ca" <<'PY' || { show_logs; exit 1; }
import http.client, socket, ssl, sys, time
port, host, ca = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=ca)
for _ in range(100):
    try:
        # The name is checked against the certificate; the address is loopback.
        c = http.client.HTTPSConnection(host, port, timeout=5, context=ctx)
        c.sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=5), server_hostname=host)
        c.request("GET", "/")
        r = c.getresponse()
        body = r.read().decode().strip()
        if r.status == 200:
            print("https://%s:%d/ answered: %s" % (host, port, body))
            sys.exit(0)
    except OSError:
        pass
    time.sleep(0.1)
sys.exit("no answer through the HTTP tunnel")
PY
    exit 0
  fi

  reach="Development server : 127.0.0.1:$server_port (certificate pin $pin)
Local web origin   : http://127.0.0.1:$origin_port/ (and /events, an event stream)
Public URL         : $url (the development server's HTTPS front)
Its certificates   : verify against $ca

Try it from another terminal:
  curl --cacert $ca $url
  curl -N --cacert $ca ${url}events
  curl -H 'Host: $host' http://127.0.0.1:$http_port/      (the plain HTTP front)"
  show_reach_and_run
  exit 0
fi

if [ "$proto" = udp ]; then
  public_port=$(free_udp_port)
  # The sample local service: a datagram echo on loopback.
  python3 -u - >"$work/service.port" <<'PY' &
import socket
s = socket.socket(type=socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
while True:
    data, peer = s.recvfrom(65535)
    s.sendto(data, peer)
PY
else
  public_port=$(free_port)
  # The sample local service: a line echo on loopback.
  python3 -u - >"$work/service.port" <<'PY' &
import socketserver
class Echo(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            self.wfile.write(line)
class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
with Server(("127.0.0.1", 0), Echo) as s:
    print(s.server_address[1], flush=True)
    s.serve_forever()
PY
fi
pids+=($!)

build/velmora-devserver -listen "127.0.0.1:$server_port" -public-port "$public_port" -udp-mode "$udp_mode" \
  >"$work/devserver.out" 2>"$work/devserver.log" &
devserver_pid=$!
pids+=($!)
wait_for_devserver
echo_port=$(cat "$work/service.port")
pin=$(devserver_line pin)

client=(build/velmora-client -server "127.0.0.1:$server_port" -cert-pin "$pin" -proto "$proto" 127.0.0.1 "$echo_port")

if [ "$proto" = udp ] && [ ! -t 1 ]; then
  start_client_in_background
  python3 - "$public_port" <<'PY' || { show_logs; exit 1; }
import socket, sys
port = int(sys.argv[1])
s = socket.socket(type=socket.SOCK_DGRAM)
s.settimeout(0.2)
# Datagrams sent before the client's channel is up are lost, as UDP may
# lose any: the check simply sends again.
for _ in range(100):
    s.sendto(b"hello through the udp tunnel", ("127.0.0.1", port))
    try:
        reply = s.recv(65535)
        print("public udp 127.0.0.1:%d answered: %s" % (port, reply.decode()))
        sys.exit(0)
    except socket.timeout:
        pass
sys.exit("no answer through the udp tunnel")
PY
  exit 0
fi

if [ ! -t 1 ]; then
  start_client_in_background
  python3 - "$public_port" <<'PY' || { show_logs; exit 1; }
import socket, sys, time
port = int(sys.argv[1])
for _ in range(100):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"hello through the tunnel\n")
            reply = s.makefile().readline()
            if reply:
                print("public 127.0.0.1:%d answered: %s" % (port, reply.strip()))
                sys.exit(0)
    except OSError:
        pass
    time.sleep(0.1)
sys.exit("no answer through the tunnel")
PY
  exit 0
fi

if [ "$proto" = udp ]; then
  reach="Development server : 127.0.0.1:$server_port, TLS and UDP (certificate pin $pin, udp mode $udp_mode)
Local echo service : udp 127.0.0.1:$echo_port
Public UDP port    : 127.0.0.1:$public_port

Try it from another terminal:
  python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.settimeout(2); s.sendto(b\"hi\", (\"127.0.0.1\",$public_port)); print(s.recv(99))'"
else
  reach="Development server : 127.0.0.1:$server_port (certificate pin $pin)
Local echo service : 127.0.0.1:$echo_port
Public port        : 127.0.0.1:$public_port

Try it from another terminal:
  python3 -c 'import socket; s=socket.create_connection((\"127.0.0.1\",$public_port)); s.sendall(b\"hi\\n\"); print(s.recv(99))'"
fi
show_reach_and_run
