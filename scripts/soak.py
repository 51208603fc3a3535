#!/usr/bin/env python3
"""Soak run of the client against the development server, loopback only.

Starts two development servers (one serving HTTP streams, one buffered only),
four clients (tcp, udp, http streamed, http buffered) and the local services
they forward to, then:

1. forces RECONNECTS reconnects: each round both servers are restarted (same
   certificate, same ports) and the round ends when every client has
   registered again;
2. runs mixed traffic for SECONDS: TCP echo connections, HTTP exchanges in
   both modes and UDP sessions, each opened and closed again and again, every
   byte checked.

The resident memory (VmRSS) and open descriptors of every client process are
sampled once a second into a CSV. Each phase has a warm-up (the first tenth
of the reconnects; the first WARMUP seconds of traffic); after it, a sample
more than RSS_BOUND KiB or FD_BOUND descriptors above the warm-up's peak fails
the run, as does a corrupted byte or more than 1% of operations failing.

Settings come from the environment: SOAK_RECONNECTS (1000), SOAK_SECONDS
(600), SOAK_WARMUP (60), SOAK_RSS_BOUND_KIB (16384), SOAK_FD_BOUND (32),
SOAK_BUILD_DIR (build), SOAK_OUT (SOAK_BUILD_DIR/soak).
"""

import http.client
import json
import os
import random
import re
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def env_int(name, default):
    return int(os.environ.get(name, default))


RECONNECTS = env_int("SOAK_RECONNECTS", 1000)
SECONDS = env_int("SOAK_SECONDS", 600)
WARMUP = env_int("SOAK_WARMUP", 60)
RSS_BOUND_KIB = env_int("SOAK_RSS_BOUND_KIB", 16384)
FD_BOUND = env_int("SOAK_FD_BOUND", 32)
BUILD = os.environ.get("SOAK_BUILD_DIR", "build")
OUT = os.environ.get("SOAK_OUT", os.path.join(BUILD, "soak"))
# A round that does not see every client back within this long fails the run.
ROUND_LIMIT = 60.0
# How long a UDP session of the servers lives without datagrams, so that
# sessions keep closing during the traffic phase.
UDP_IDLE = 2


def pattern(seed, n):
    r = random.Random(seed)
    return r.randbytes(n)


# ---------------------------------------------------------------- local services


class EchoHandler(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            self.request.sendall(data)


class ThreadingTCP(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class UDPEcho(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        sock.sendto(data, self.client_address)


class Origin(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.reply(body)

    def do_GET(self):
        m = re.fullmatch(r"/bytes/(\d+)/(\d+)", self.path)
        if not m:
            self.send_error(404)
            return
        self.reply(pattern(int(m.group(2)), int(m.group(1))))

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class OriginServer(ThreadingHTTPServer):
    daemon_threads = True


def serve_in_background(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


# ---------------------------------------------------------------- processes


class LogWatch:
    """Counts lines of a process's standard error, read as it grows."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.text = ""

    def refresh(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            chunk = f.read()
        self.offset += len(chunk)
        self.text += chunk.decode("utf-8", "replace")
        return self.text

    def count(self, needle):
        return self.refresh().count(needle)

    def last_int_after(self, prefix):
        found = re.findall(re.escape(prefix) + r"(\d+)", self.refresh())
        return int(found[-1]) if found else None


class Processes:
    def __init__(self):
        self.procs = []

    def start(self, name, args, stdout=subprocess.DEVNULL):
        # Appended to: a restarted server keeps one log.
        err = open(os.path.join(OUT, name + ".stderr"), "ab")
        p = subprocess.Popen(args, stdout=stdout, stderr=err, stdin=subprocess.DEVNULL)
        err.close()
        self.procs = [(n, q) for n, q in self.procs if q.poll() is None]
        self.procs.append((name, p))
        return p

    def stop_all(self):
        for _, p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for name, p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                print(f"soak: {name} did not stop on SIGTERM, killing it", file=sys.stderr)
                p.kill()
                p.wait()


def make_certificate():
    """A throw-away certificate, so a restarted server shows the pinned one."""
    cert, key = os.path.join(OUT, "cert.pem"), os.path.join(OUT, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    return cert, key


class DevServer:
    """A development server that can be restarted on the ports it first got."""

    def __init__(self, procs, name, extra, cert, key):
        self.procs, self.name, self.extra, self.cert, self.key = procs, name, extra, cert, key
        self.listen, self.http_listen = "127.0.0.1:0", "127.0.0.1:0"
        self.start()

    def start(self):
        self.proc = self.procs.start(self.name, [
            os.path.join(BUILD, "velmora-devserver"), "-listen", self.listen, "-http-listen", self.http_listen,
            "-cert", self.cert, "-key", self.key, "-udp-idle", str(UDP_IDLE)] + self.extra, stdout=subprocess.PIPE)
        info = {}
        for _ in range(3):
            line = self.proc.stdout.readline().decode().strip()
            if not line:
                raise RuntimeError(f"{self.name} did not start: see {OUT}/{self.name}.stderr")
            key, _, value = line.partition(": ") if line.startswith("pin") else line.rpartition(" ")
            info[key.strip()] = value.strip()
        self.proc.stdout.close()
        self.pin, self.listen, self.http_listen = info["pin"], info["listening on"], info["http on"]
        self.front = int(self.http_listen.rsplit(":", 1)[1])

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)


class Client:
    def __init__(self, procs, name, server, pin, args, registered_line):
        self.name = name
        self.registered_line = registered_line
        self.proc = procs.start(name, [os.path.join(BUILD, "velmora-client"), "-ui=false", "-server", server,
                                       "-cert-pin", pin, "-id", "soak-" + name] + args)
        self.log = LogWatch(os.path.join(OUT, name + ".stderr"))

    def registrations(self):
        return self.log.count(self.registered_line)

    def alive(self):
        return self.proc.poll() is None


# ---------------------------------------------------------------- sampling


def sample(pid):
    rss = None
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


class Sampler:
    def __init__(self, clients, csv_path):
        self.clients = clients
        self.phase = "start"
        self.progress = 0
        self.rows = []  # (t, phase, progress, {name: (rss, fds)})
        self.stop = threading.Event()
        self.csv = open(csv_path, "w")
        cols = ["t_s", "phase", "progress"]
        for c in clients:
            cols += [c.name + "_rss_kib", c.name + "_fds"]
        self.csv.write(",".join(cols) + "\n")
        self.t0 = time.monotonic()

    def run(self):
        while not self.stop.is_set():
            t = time.monotonic() - self.t0
            values = {}
            for c in self.clients:
                try:
                    values[c.name] = sample(c.proc.pid)
                except (FileNotFoundError, ProcessLookupError):
                    values[c.name] = (None, None)
            self.rows.append((t, self.phase, self.progress, values))
            cells = [f"{t:.1f}", self.phase, str(self.progress)]
            for c in self.clients:
                rss, fds = values[c.name]
                cells += [str(rss), str(fds)]
            self.csv.write(",".join(cells) + "\n")
            self.csv.flush()
            self.stop.wait(1.0)


def judge(sampler, phase, warm_until):
    """Summary and failures of one phase; warm_until says whether a row is in the warm-up."""
    failures, summary = [], {}
    rows = [r for r in sampler.rows if r[1] == phase]
    if not rows:
        return [f"{phase}: no samples"], summary
    warm = [r for r in rows if warm_until(r)] or rows[:1]
    after = [r for r in rows if not warm_until(r)]
    for c in sampler.clients:
        s = {}
        for i, (what, bound) in enumerate((("rss_kib", RSS_BOUND_KIB), ("fds", FD_BOUND))):
            series = [r[3][c.name][i] for r in rows if r[3][c.name][i] is not None]
            warm_series = [r[3][c.name][i] for r in warm if r[3][c.name][i] is not None]
            after_series = [r[3][c.name][i] for r in after if r[3][c.name][i] is not None]
            if not series:
                failures.append(f"{phase}: {c.name} has no samples")
                continue
            warm_peak = max(warm_series) if warm_series else series[0]
            s[what] = {"start": series[0], "after_warmup": warm_series[-1] if warm_series else series[0],
                       "warmup_peak": warm_peak, "end": series[-1], "peak": max(series),
                       "peak_after_warmup": max(after_series) if after_series else None}
            if after_series and max(after_series) > warm_peak + bound:
                failures.append(f"{phase}: {c.name} {what} grew to {max(after_series)}, "
                                f"past the warm-up peak {warm_peak} + {bound}")
        summary[c.name] = s
    return failures, summary


# ---------------------------------------------------------------- traffic


class Tally:
    def __init__(self):
        self.mu = threading.Lock()
        self.ops = {}
        self.errors = {}
        self.corrupt = {}
        self.bytes = {}
        self.samples = {}

    def add(self, kind, ok=True, corrupt=False, nbytes=0, error=None):
        with self.mu:
            self.ops[kind] = self.ops.get(kind, 0) + 1
            self.bytes[kind] = self.bytes.get(kind, 0) + nbytes
            if corrupt:
                self.corrupt[kind] = self.corrupt.get(kind, 0) + 1
            elif not ok:
                self.errors[kind] = self.errors.get(kind, 0) + 1
                self.samples.setdefault(kind, str(error))


def recv_exact(sock, n):
    chunks, got = [], 0
    while got < n:
        b = sock.recv(min(65536, n - got))
        if not b:
            break
        chunks.append(b)
        got += len(b)
    return b"".join(chunks)


def tcp_worker(port, tally, stop, seed):
    r = random.Random(seed)
    while not stop.is_set():
        size = r.choice([1, 100, 4096, 65536, 262144, r.randint(1, 1 << 20)])
        data = pattern(r.random(), size)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                sender = threading.Thread(target=s.sendall, args=(data,))
                sender.start()
                back = recv_exact(s, size)
                sender.join()
            tally.add("tcp", ok=True, corrupt=back != data, nbytes=size)
        except OSError as e:
            tally.add("tcp", ok=False, error=e)


def http_worker(kind, port, host, tally, stop, seed):
    r = random.Random(seed)
    while not stop.is_set():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
        try:
            # A few exchanges per connection, then a fresh one.
            for _ in range(r.randint(1, 4)):
                size = r.choice([0, 1, 1000, 65536, r.randint(1, 1 << 20)])
                if r.random() < 0.5:
                    data = pattern(r.random(), size)
                    conn.request("POST", "/echo", body=data, headers={"Host": host})
                else:
                    s = r.randint(0, 1 << 30)
                    data = pattern(s, size)
                    conn.request("GET", f"/bytes/{size}/{s}", headers={"Host": host})
                res = conn.getresponse()
                back = res.read()
                if res.status != 200:
                    tally.add(kind, ok=False, error=f"status {res.status}")
                else:
                    tally.add(kind, corrupt=back != data, nbytes=size)
        except (OSError, http.client.HTTPException) as e:
            tally.add(kind, ok=False, error=e)
        finally:
            conn.close()


def udp_worker(port, tally, stop, seed):
    r = random.Random(seed)
    while not stop.is_set():
        # Each socket is a session of its own; the servers end it once it
        # has been quiet for UDP_IDLE seconds.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(3)
            s.connect(("127.0.0.1", port))
            for _ in range(r.randint(1, 20)):
                data = pattern(r.random(), r.randint(1, 1200))
                try:
                    s.send(data)
                    back = s.recv(65536)
                    tally.add("udp", corrupt=back != data, nbytes=len(data))
                except OSError as e:
                    tally.add("udp", ok=False, error=e)
                    break
        stop.wait(0.2)


# ---------------------------------------------------------------- phases


def force_reconnects(servers, clients, sampler):
    sampler.phase = "reconnect"
    for i in range(RECONNECTS):
        want = {c.name: c.registrations() + 1 for c in clients}
        for s in servers:
            s.stop()
        for s in servers:
            s.start()
        until = time.monotonic() + ROUND_LIMIT
        while any(c.registrations() < want[c.name] for c in clients):
            dead = [c.name for c in clients if not c.alive()]
            if dead:
                return f"reconnect {i + 1}: {', '.join(dead)} exited"
            if time.monotonic() > until:
                late = [c.name for c in clients if c.registrations() < want[c.name]]
                return f"reconnect {i + 1}: {', '.join(late)} did not register again within {ROUND_LIMIT:.0f} s"
            time.sleep(0.02)
        # The UDP client sets up its channel after the registration line.
        time.sleep(0.05)
        sampler.progress = i + 1
        if (i + 1) % 50 == 0:
            print(f"soak: {i + 1} reconnects", file=sys.stderr, flush=True)
    return None


def run_traffic(tcp_port, udp_port, front_streamed, front_buffered, sampler):
    tally = Tally()
    stop = threading.Event()
    workers = []
    for k in range(3):
        workers.append(threading.Thread(target=tcp_worker, args=(tcp_port, tally, stop, 100 + k)))
    for k in range(2):
        workers.append(threading.Thread(target=http_worker, args=(
            "http-streamed", front_streamed, "soak-streamed.localhost", tally, stop, 200 + k)))
        workers.append(threading.Thread(target=http_worker, args=(
            "http-buffered", front_buffered, "soak-buffered.localhost", tally, stop, 300 + k)))
        workers.append(threading.Thread(target=udp_worker, args=(udp_port, tally, stop, 400 + k)))
    sampler.phase = "traffic"
    t0 = time.monotonic()
    for w in workers:
        w.start()
    while time.monotonic() - t0 < SECONDS:
        sampler.progress = int(time.monotonic() - t0)
        time.sleep(1)
    stop.set()
    for w in workers:
        w.join()
    return tally


def main():
    os.makedirs(OUT, exist_ok=True)
    procs = Processes()
    echo = ThreadingTCP(("127.0.0.1", 0), EchoHandler)
    udp_echo = socketserver.ThreadingUDPServer(("127.0.0.1", 0), UDPEcho)
    origin = OriginServer(("127.0.0.1", 0), Origin)
    echo_port, udp_echo_port, origin_port = map(serve_in_background, (echo, udp_echo, origin))
    failures = []
    result = {"settings": {"reconnects": RECONNECTS, "seconds": SECONDS, "warmup_s": WARMUP,
                           "rss_bound_kib": RSS_BOUND_KIB, "fd_bound": FD_BOUND}}
    sampler = None
    try:
        cert, key = make_certificate()
        dev_a = DevServer(procs, "devserver-streamed", [], cert, key)
        dev_b = DevServer(procs, "devserver-buffered", ["-buffered-only"], cert, key)
        pin_a, addr_a, pin_b, addr_b = dev_a.pin, dev_a.listen, dev_b.pin, dev_b.listen
        registered = "[client] đăng ký thành công, public port "
        http_active = "[client] HTTP Tunnel Active"
        clients = [
            Client(procs, "tcp", addr_a, pin_a, ["-proto", "tcp", "127.0.0.1", str(echo_port)], registered),
            Client(procs, "udp", addr_a, pin_a, ["-proto", "udp", "127.0.0.1", str(udp_echo_port)], registered),
            Client(procs, "http-streamed", addr_a, pin_a,
                   ["-proto", "http", "-subdomain", "soak-streamed", "127.0.0.1", str(origin_port)], http_active),
            Client(procs, "http-buffered", addr_b, pin_b,
                   ["-proto", "http", "-subdomain", "soak-buffered", "127.0.0.1", str(origin_port)], http_active),
        ]
        until = time.monotonic() + 20
        while any(c.registrations() < 1 for c in clients):
            if time.monotonic() > until or not all(c.alive() for c in clients):
                raise RuntimeError("the clients did not register: see " + OUT)
            time.sleep(0.05)
        sampler = Sampler(clients, os.path.join(OUT, "samples.csv"))
        threading.Thread(target=sampler.run, daemon=True).start()

        t = time.monotonic()
        err = force_reconnects([dev_a, dev_b], clients, sampler)
        result["reconnect_seconds"] = round(time.monotonic() - t, 1)
        if err:
            failures.append(err)
        else:
            # Let a last sample land in the phase before it is judged.
            time.sleep(1.5)
            result["reconnect_lines"] = {c.name: c.log.count("[client] thử reconnect control...") for c in clients}
            tcp_port = clients[0].log.last_int_after(registered)
            udp_port = clients[1].log.last_int_after(registered)
            tally = run_traffic(tcp_port, udp_port, dev_a.front, dev_b.front, sampler)
            time.sleep(1.5)
            result["traffic"] = {"ops": tally.ops, "errors": tally.errors, "corrupt": tally.corrupt,
                                 "bytes": tally.bytes, "first_error": tally.samples}
            for kind, n in tally.ops.items():
                if tally.corrupt.get(kind):
                    failures.append(f"traffic: {tally.corrupt[kind]} corrupted {kind} exchanges")
                if tally.errors.get(kind, 0) * 100 > n:
                    failures.append(f"traffic: {tally.errors[kind]} of {n} {kind} exchanges failed "
                                    f"(first: {tally.samples.get(kind)})")
        sampler.stop.set()
        warm_reconnects = max(1, RECONNECTS // 10)
        f, result["reconnect"] = judge(sampler, "reconnect", lambda r: r[2] <= warm_reconnects)
        failures += f
        if "traffic" in result:
            f, result["traffic_samples"] = judge(sampler, "traffic", lambda r: r[2] < WARMUP)
            failures += f
        for c in clients:
            if not c.alive():
                failures.append(f"{c.name} exited with status {c.proc.returncode}")
    except Exception as e:  # noqa: BLE001 - any failure of the run is reported the same way
        failures.append(f"soak: {e}")
    finally:
        if sampler:
            sampler.stop.set()
        procs.stop_all()
        for s in (echo, udp_echo, origin):
            s.shutdown()
            s.server_close()
    result["failures"] = failures
    with open(os.path.join(OUT, "summary.json"), "w") as f:
        json.dump(result, f, indent=1)
    print(json.dumps(result, indent=1))
    if failures:
        print("soak FAILED:\n  " + "\n  ".join(failures), file=sys.stderr)
        return 1
    print(f"soak passed; samples in {OUT}/samples.csv", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
