#!/usr/bin/env bash
# One command from a fresh clone to a working tunnel on loopback: installs
# what is missing, builds, starts the development server and a sample echo
# service, then runs the client with its dashboard in the foreground.
# Press q or ESC in the dashboard to stop; everything started here is ended.
#
# When standard output is not a terminal the demo checks the tunnel once
# (a line sent through the public port comes back) and exits.
#
#   bash scripts/demo.sh                 a tcp tunnel to a line echo service
#   bash scripts/demo.sh udp [mode]      a udp tunnel to a datagram echo service;
#                                        mode is the devserver's -udp-mode
#                                        (public, legacy-sealed or legacy-clear)
#   bash scripts/demo.sh http            an http tunnel to a small web origin,
#                                        reached through the devserver's public
#                                        HTTP front; prints the URL and curl lines
set -euo pipefail
cd "$(dirname "$0")/.."

proto=${1:-tcp}
udp_mode=${2:-public}
case $proto in
  tcp | http) ;;
  udp)
    case $udp_mode in public | legacy-sealed | legacy-clear) ;; *) echo "unknown udp mode: $udp_mode" >&2; exit 2 ;; esac ;;
  *) echo "usage: bash scripts/demo.sh [http | udp [public|legacy-sealed|legacy-clear]]" >&2; exit 2 ;;
esac

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target velmora-client velmora-devserver

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
free_udp_port() {
  python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
server_port=$(free_port)
if [ "$proto" = udp ]; then public_port=$(free_udp_port); else public_port=$(free_port); fi

if [ "$proto" = http ]; then
  http_port=$(free_port)
  # The sample web origin: a page, and an event stream that ticks once a second.
  python3 -u - >"$work/origin.port" <<'PY' &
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

  build/velmora-devserver -listen "127.0.0.1:$server_port" -http-listen "127.0.0.1:$http_port" \
    >"$work/devserver.out" 2>"$work/devserver.log" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$work/origin.port" ] && grep -q '^pin: ' "$work/devserver.out" && break
    sleep 0.1
  done
  origin_port=$(cat "$work/origin.port")
  pin=$(sed -n 's/^pin: //p' "$work/devserver.out")
  [ -n "$origin_port" ] && [ -n "$pin" ] || { cat "$work/devserver.log" >&2; exit 1; }

  host="demo.localhost"
  url="http://$host:$http_port/"
  client=(build/velmora-client -server "127.0.0.1:$server_port" -cert-pin "$pin" -proto http
          -subdomain demo 127.0.0.1 "$origin_port")

  if [ ! -t 1 ]; then
    "${client[@]}" 2>"$work/client.log" &
    pids+=($!)
    python3 - "$http_port" "$host" <<'PY' || { cat "$work/client.log" "$work/devserver.log" >&2; exit 1; }
import http.client, sys, time
port, host = int(sys.argv[1]), sys.argv[2]
for _ in range(100):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request("GET", "/", headers={"Host": host})
        r = c.getresponse()
        body = r.read().decode().strip()
        if r.status == 200:
            print("http://%s:%d/ answered: %s" % (host, port, body))
            sys.exit(0)
    except OSError:
        pass
    time.sleep(0.1)
sys.exit("no answer through the HTTP tunnel")
PY
    exit 0
  fi

  cat <<MSG
Development server : 127.0.0.1:$server_port (certificate pin $pin)
Local web origin   : http://127.0.0.1:$origin_port/ (and /events, an event stream)
Public URL         : $url

Try it from another terminal (the front routes by the Host header):
  curl --resolve $host:$http_port:127.0.0.1 $url
  curl -H 'Host: $host' http://127.0.0.1:$http_port/
  curl -N --resolve $host:$http_port:127.0.0.1 ${url}events

Starting the client; press q or ESC to stop.
MSG
  sleep 2
  "${client[@]}" 2>"$work/client.log"
  exit 0
fi

if [ "$proto" = udp ]; then
# The sample local service: a datagram echo on loopback.
python3 -u - >"$work/echo.port" <<'PY' &
import socket
s = socket.socket(type=socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
while True:
    data, peer = s.recvfrom(65535)
    s.sendto(data, peer)
PY
else
# The sample local service: a line echo on loopback.
python3 -u - >"$work/echo.port" <<'PY' &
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
pids+=($!)

for _ in $(seq 100); do
  [ -s "$work/echo.port" ] && grep -q '^pin: ' "$work/devserver.out" && break
  sleep 0.1
done
echo_port=$(cat "$work/echo.port")
pin=$(sed -n 's/^pin: //p' "$work/devserver.out")
[ -n "$echo_port" ] && [ -n "$pin" ] || { cat "$work/devserver.log" >&2; exit 1; }

client=(build/velmora-client -server "127.0.0.1:$server_port" -cert-pin "$pin" -proto "$proto" 127.0.0.1 "$echo_port")

if [ "$proto" = udp ] && [ ! -t 1 ]; then
  "${client[@]}" 2>"$work/client.log" &
  pids+=($!)
  python3 - "$public_port" <<'PY' || { cat "$work/devserver.log" "$work/client.log" >&2; exit 1; }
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

if [ "$proto" = udp ]; then
  cat <<MSG
Development server : 127.0.0.1:$server_port, TLS and UDP (certificate pin $pin, udp mode $udp_mode)
Local echo service : udp 127.0.0.1:$echo_port
Public UDP port    : 127.0.0.1:$public_port

Try it from another terminal:
  python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.settimeout(2); s.sendto(b"hi", ("127.0.0.1",$public_port)); print(s.recv(99))'

Starting the client; press q or ESC to stop.
MSG
  sleep 2
  "${client[@]}" 2>"$work/client.log"
  exit 0
fi

if [ ! -t 1 ]; then
  "${client[@]}" 2>"$work/client.log" &
  pids+=($!)
  python3 - "$public_port" <<'PY'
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

cat <<MSG
Development server : 127.0.0.1:$server_port (certificate pin $pin)
Local echo service : 127.0.0.1:$echo_port
Public port        : 127.0.0.1:$public_port

Try it from another terminal:
  python3 -c 'import socket; s=socket.create_connection(("127.0.0.1",$public_port)); s.sendall(b"hi\n"); print(s.recv(99))'

Starting the client; press q or ESC to stop.
MSG
sleep 2
"${client[@]}" 2>"$work/client.log"
