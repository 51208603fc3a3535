#!/usr/bin/env python3
"""The Windows build under Wine: the version report byte for byte, the unit
tests, and the client against the Linux development server on loopback.

usage: windows_wine_tests.py [--no-unit-tests] BUILD_WINDOWS_DIR DEVSERVER_BINARY

--no-unit-tests runs the version check and the smoke tests alone, on the
velmora-client.exe of any folder (an unpacked release zip, say).

Wine runs headless in a prefix made for this run and removed after it. The
smoke test runs the client twice: once with its output on pipes (no
dashboard; stopped by an interrupt), and once on a pseudo-terminal, which
Wine turns into a Windows console: the dashboard is drawn there and the q
key, read from the console's input buffer, ends the client with status 0.
Every run registers, carries one TCP connection both ways and must leave
the server seeing its control connection end. Then the other two kinds of
tunnel, each client on pipes: an HTTP tunnel carrying a WebSocket stream
(streamed mode) and a request with a body (a second server in buffered
mode), and a UDP tunnel over the public UDP channel.
"""
import base64
import hashlib
import http.client
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

EXPECTED_VERSION = (b'{"version":"4.2.0","capabilities":["http-stream-v1","connector-wss-v1",'
                    b'"local-url-v1","public-udp-v1"]}\n')
WAIT = 90  # seconds; Wine's first start in a new prefix is slow


def say(text):
    print("wine: " + text, flush=True)


def fail(text):
    raise SystemExit("wine: FAILED: " + text)


class EchoService:
    """The local TCP service: sends back whatever it gets."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.echo, args=(conn,), daemon=True).start()

    @staticmethod
    def echo(conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)


class UDPEchoService:
    """The local UDP service: sends every datagram back to its sender."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65536)
                self.sock.sendto(data, peer)
            except OSError:
                return


WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def ws_accept(key):
    return base64.b64encode(hashlib.sha1(key + WS_GUID).digest())


def ws_frame(opcode, payload, mask):
    head = bytes([0x80 | opcode])
    bit = 0x80 if mask else 0
    n = len(payload)
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([bit | 127]) + n.to_bytes(8, "big")
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def read_exactly(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return bytes(data)


def ws_read(sock):
    """One frame: (opcode, unmasked payload)."""
    b0, b1 = read_exactly(sock, 2)
    n = b1 & 0x7F
    if n == 126:
        n = int.from_bytes(read_exactly(sock, 2), "big")
    elif n == 127:
        n = int.from_bytes(read_exactly(sock, 8), "big")
    key = read_exactly(sock, 4) if b1 & 0x80 else None
    payload = read_exactly(sock, n)
    if key:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return b0 & 0x0F, payload


def read_head(sock):
    head = bytearray()
    while not head.endswith(b"\r\n\r\n"):
        chunk = sock.recv(1)
        if not chunk:
            raise ConnectionError("connection closed inside the head: %r" % bytes(head))
        head += chunk
    return bytes(head)


class WebOrigin:
    """The local web origin: POST /echo answers with the body it got, and
    GET /ws becomes a WebSocket that sends every message back."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        with conn:
            try:
                while self.exchange(conn):
                    pass
            except (OSError, ConnectionError, ValueError):
                pass

    def exchange(self, conn):
        head = read_head(conn).decode("latin-1")
        request, *lines = head.split("\r\n")
        method, target, _ = request.split(" ", 2)
        headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines if ":" in l)}
        if target == "/ws" and headers.get("upgrade", "").lower() == "websocket":
            accept = ws_accept(headers["sec-websocket-key"].encode()).decode()
            conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
            while True:
                opcode, payload = ws_read(conn)
                conn.sendall(ws_frame(opcode, payload, mask=False))
                if opcode == 8:
                    return False
        body = read_exactly(conn, int(headers.get("content-length", "0")))
        if method == "POST" and target == "/echo":
            status, reply = "200 OK", body
        else:
            status, reply = "404 Not Found", b"not here\n"
        conn.sendall(("HTTP/1.1 %s\r\nContent-Type: application/octet-stream\r\n"
                      "Content-Length: %d\r\n\r\n" % (status, len(reply))).encode() + reply)
        return headers.get("connection", "").lower() != "close"


class DevServer:
    def __init__(self, binary, work, name="devserver", *flags):
        self.log_path = os.path.join(work, name + ".log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([binary, "-listen", "127.0.0.1:0", *flags], stdout=subprocess.PIPE,
                                     stderr=self.log, text=True)
        self.pin = self.address = self.http_port = None
        for line in self.proc.stdout:
            if line.startswith("pin: "):
                self.pin = line[5:].strip()
            elif line.startswith("listening on "):
                self.address = line[len("listening on "):].strip()
            elif line.startswith("http on "):
                self.http_port = int(line.strip().rsplit(":", 1)[1])
            if self.pin and self.address and self.http_port:
                break
        if not (self.pin and self.address and self.http_port):
            fail("the devserver did not start")

    def log_text(self):
        with open(self.log_path) as f:
            return f.read()

    def registrations(self):
        with open(self.log_path) as f:
            return [int(p) for p in re.findall(r"registered tcp tunnel .*, public port (\d+)", f.read())]

    def wait_for_log(self, pattern, seconds=WAIT):
        deadline = time.time() + seconds
        while time.time() < deadline:
            with open(self.log_path) as f:
                m = re.search(pattern, f.read())
            if m:
                return m
            time.sleep(0.2)
        fail("the devserver never logged /%s/" % pattern)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def carry_both_ways(public_port):
    """One public connection: 256 KiB up through the tunnel, all of it back."""
    payload = bytes((i * 7 + i // 251) & 0xFF for i in range(256 * 1024))
    with socket.create_connection(("127.0.0.1", public_port), timeout=30) as s:
        threading.Thread(target=s.sendall, args=(payload,), daemon=True).start()
        got = bytearray()
        while len(got) < len(payload):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    if bytes(got) != payload:
        fail("the tunnel carried %d of %d bytes back, or changed them" % (len(got), len(payload)))
    return len(payload)


class Wine:
    def __init__(self, build_dir):
        self.prefix = tempfile.mkdtemp(prefix="velmora-wine-")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", LANG="C.UTF-8",
                        # No Mono or Gecko download prompts: nothing here needs them.
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        for headless in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(headless, None)
        self.client = os.path.join(build_dir, "velmora-client.exe")
        self.unit_tests = os.path.join(build_dir, "tests", "unit_tests.exe")
        started = time.time()
        boot = subprocess.run(["wine", "wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, errors="replace", timeout=300)
        if boot.returncode != 0:
            # A new prefix takes about 700 MB; a full disk is the usual cause.
            free = shutil.disk_usage(self.prefix).free
            sys.stdout.write(boot.stderr[-4000:])
            shutil.rmtree(self.prefix, ignore_errors=True)
            fail("wineboot could not make the prefix %s (status %d, %.1f GiB free there)"
                 % (self.prefix, boot.returncode, free / 2**30))
        say("prefix %s ready in %.1f s (%s)" % (self.prefix, time.time() - started,
                                                 subprocess.run(["wine", "--version"], env=self.env,
                                                                capture_output=True, text=True).stdout.strip()))

    def run(self, *args, **kw):
        return subprocess.run(["wine", *args], env=self.env, **kw)

    def close(self):
        # The prefix is ours alone: its server ends when its last program has.
        try:
            subprocess.run(["wineserver", "-w"], env=self.env, timeout=30)
        except subprocess.TimeoutExpired:
            subprocess.run(["wineserver", "-k"], env=self.env)
        shutil.rmtree(self.prefix, ignore_errors=True)


def check_version(wine):
    out = wine.run(wine.client, "-version", capture_output=True, timeout=WAIT)
    say("velmora-client.exe -version -> status %d, stdout %r" % (out.returncode, out.stdout))
    if out.returncode != 0 or out.stdout != EXPECTED_VERSION:
        fail("the version report differs from %r" % EXPECTED_VERSION)


def run_unit_tests(wine):
    out = wine.run(wine.unit_tests, "--gtest_brief=1", capture_output=True, text=True, timeout=900)
    sys.stdout.write(out.stdout)
    sys.stdout.write(out.stderr)
    passed = re.search(r"\[  PASSED  \] (\d+) tests?", out.stdout)
    if out.returncode != 0 or not passed:
        fail("unit tests under Wine (status %d)" % out.returncode)
    say("unit tests: %s passed" % passed.group(1))
    return int(passed.group(1))


def smoke_on_pipes(wine, server, echo):
    say("smoke 1: client on pipes (no console, so no dashboard)")
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen(["wine", wine.client, "-server", server.address, "-cert-pin", server.pin,
                             "127.0.0.1", str(echo.port)], env=wine.env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=log)
    public = None
    try:
        public = wait_for_public_port(lambda: read_all(log), proc)
        say("  registered; public port %d" % public)
        say("  carried %d bytes up and back through one public connection" % carry_both_ways(public))
        # Without the dashboard nothing catches the interrupt: it ends the
        # process at once, as it does on Linux.
        proc.send_signal(signal.SIGINT)
        status = proc.wait(WAIT)
        say("  interrupted; exit status %d" % status)
        m = server.wait_for_log(r"control connection of (\S+) ended")
        say("  devserver: control connection of %s ended" % m.group(1))
        if proc.stdout.read():
            fail("the client wrote to standard output without a console")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    text = read_all(log).decode("utf-8")
    for line in text.splitlines():
        say("  client log: " + line)
    if "[client] đăng ký thành công, public port %d" % public not in text:
        fail("the registration line did not reach the log as UTF-8")


def smoke_on_console(wine, server, echo, key, name):
    say("smoke %s: client on a pseudo-terminal, which Wine makes a console" % name)
    seen_ended = len(re.findall(r"control connection of \S+ ended", open(server.log_path).read()))
    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe("wine", ["wine", wine.client, "-server", server.address, "-cert-pin", server.pin,
                            "127.0.0.1", str(echo.port)], dict(wine.env, TERM="xterm"))
    screen = bytearray()

    def pump(seconds, until=None):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if until and until(bytes(screen)):
                return True
            r, _, _ = select.select([fd], [], [], 0.1)
            if r:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    return False
                if not chunk:
                    return False
                screen.extend(chunk)
        return until is None

    status = None
    try:
        if not pump(WAIT, lambda s: b"ACTIVE" in plain(s) and b"Press 'q' or ESC to quit" in plain(s)):
            fail("no dashboard on the console: %r" % bytes(screen[-3000:]))
        public = server.registrations()[-1]
        say("  registered; public port %d; the dashboard is up" % public)
        # Box-drawing characters pass from UTF-8 through the console's UTF-16
        # to the terminal behind it; mangled, they would not come back.
        if "╚" + "═" * 54 not in plain(screen).decode("utf-8", "replace"):
            fail("the dashboard's frame did not reach the console intact")
        say("  the dashboard's box-drawing frame reached the console intact")
        say("  carried %d bytes up and back through one public connection" % carry_both_ways(public))
        pump(1.5)
        os.write(fd, key)
        say("  sent %r on the console" % key)
        deadline = time.time() + WAIT
        while status is None and time.time() < deadline:
            pump(0.2)
            done, st = os.waitpid(pid, os.WNOHANG)
            if done:
                status = os.waitstatus_to_exitcode(st)
        if status is None:
            fail("the client did not end after %r" % key)
        say("  exit status %d" % status)
        if status != 0:
            fail("ending by %r must be orderly (status 0)" % key)
        server.wait_for_log(r"(?s)" + r"control connection of \S+ ended.*" * (seen_ended + 1))
        say("  devserver: the control connection ended")
    finally:
        if status is None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        os.close(fd)


def client_on_pipes(wine, server, args, registered, exercise, env=None):
    """Runs the client on pipes until the server logs its registration (the
    pattern `registered`), hands that match to `exercise`, then interrupts
    the client and waits for the server to see its control connection end.
    `env` adds settings of the environment."""
    ended_before = len(re.findall(r"control connection of \S+ ended", server.log_text()))
    registered_before = len(re.findall(registered, server.log_text()))
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen(["wine", wine.client, "-server", server.address, "-cert-pin", server.pin, *args],
                            env=dict(wine.env, **(env or {})), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=log)
    try:
        deadline = time.time() + WAIT
        while True:
            found = list(re.finditer(registered, server.log_text()))
            if len(found) > registered_before:
                break
            if proc.poll() is not None:
                fail("the client ended with status %d before registering" % proc.returncode)
            if time.time() > deadline:
                fail("the server never logged /%s/" % registered)
            time.sleep(0.2)
        exercise(found[registered_before])
        proc.send_signal(signal.SIGINT)
        say("  interrupted; exit status %d" % proc.wait(WAIT))
        server.wait_for_log(r"(?s)" + r"control connection of \S+ ended.*" * (ended_before + 1))
        say("  devserver: the control connection ended")
    except SystemExit:
        for line in read_all(log).decode("utf-8", "replace").splitlines():
            say("  client log: " + line)
        raise
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


HTTP_REGISTERED = r"registered http tunnel \S+ from .*, public host (\S+):\d+ \((\w+)\)"
UDP_REGISTERED = r"registered udp tunnel \S+ from .*, public UDP port (\d+) \(([\w-]+)\)"


def expect_mode(match, mode):
    if match.group(2) != mode:
        fail("the tunnel was registered in %s mode, not %s" % (match.group(2), mode))


def websocket_through(front_port, host):
    """A WebSocket through the public HTTP front: text, binary and a message
    over 64 KiB, each echoed whole, then an orderly close."""
    messages = [(1, "xin chào qua đường hầm".encode()), (2, bytes(range(256)) * 16),
                (2, bytes((i * 31) & 0xFF for i in range(70000)))]
    with socket.create_connection(("127.0.0.1", front_port), timeout=30) as s:
        key = base64.b64encode(os.urandom(16))
        s.sendall(b"GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (host.encode(), key))
        head = read_head(s)
        if not head.startswith(b"HTTP/1.1 101") or ws_accept(key) not in head:
            fail("the WebSocket upgrade was answered with %r" % head)
        for opcode, payload in messages:
            s.sendall(ws_frame(opcode, payload, mask=True))
            if ws_read(s) != (opcode, payload):
                fail("a WebSocket message of %d bytes did not come back unchanged" % len(payload))
        s.sendall(ws_frame(8, b"\x03\xe8", mask=True))
        if ws_read(s)[0] != 8:
            fail("the WebSocket close was not answered")
    return sum(len(p) for _, p in messages)


def post_through(front_port, host):
    """One request with a 300 KiB body, answered with the same body."""
    body = bytes((i * 7 + i // 253) & 0xFF for i in range(300 * 1024))
    conn = http.client.HTTPConnection("127.0.0.1", front_port, timeout=60)
    try:
        conn.request("POST", "/echo", body=body, headers={"Host": host, "Content-Type": "application/octet-stream"})
        reply = conn.getresponse()
        got = reply.read()
    finally:
        conn.close()
    if reply.status != 200 or got != body:
        fail("the buffered request came back with status %d and %d bytes" % (reply.status, len(got)))
    return len(body)


def datagrams_through(public_port):
    """Twenty datagrams of 1000 bytes to the public UDP port, each echoed;
    a datagram lost on the way is sent again."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(1)
        s.connect(("127.0.0.1", public_port))
        for n in range(20):
            payload = bytes([n]) + bytes((n * 13 + i) & 0xFF for i in range(999))
            deadline = time.time() + WAIT
            while True:
                if time.time() > deadline:
                    fail("datagram %d never came back through the tunnel" % n)
                s.send(payload)
                try:
                    # Echoes of earlier sends of an earlier datagram are skipped.
                    while s.recv(65536) != payload:
                        pass
                    break
                except socket.timeout:
                    continue
                except ConnectionRefusedError:
                    time.sleep(0.2)
    return 20


def smoke_http_streamed(wine, server, origin):
    say("smoke 4: HTTP tunnel, streamed: a WebSocket through the public front")

    def exercise(m):
        expect_mode(m, "streamed")
        say("  registered; public host %s" % m.group(1))
        say("  a WebSocket carried %d bytes both ways" % websocket_through(server.http_port, m.group(1)))

    client_on_pipes(wine, server, ["-proto", "http", "-url", "http://127.0.0.1:%d" % origin.port,
                                   "-subdomain", "winestream"], HTTP_REGISTERED, exercise)


def local_get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path)
        reply = conn.getresponse()
        return reply.status, reply.getheader("Content-Type", ""), reply.read()
    finally:
        conn.close()


def inspector_lists(port, path, size):
    """The inspector's page answers, and its list holds the finished request
    to `path` with a body of `size` bytes."""
    status, kind, page = local_get(port, "/inspect/")
    if status != 200 or not kind.startswith("text/html") or b"inspect.js" not in page:
        fail("the inspector's page was answered with %d %s" % (status, kind))
    deadline = time.time() + WAIT
    while time.time() < deadline:
        status, _, body = local_get(port, "/inspect/api/entries")
        if status != 200:
            fail("the inspector's list was answered with %d" % status)
        entries = json.loads(body)["entries"]
        if any(e["path"] == path and e["status"] == 200 and e["request_size"] == size and not e["open"]
               for e in entries):
            return len(entries)
        time.sleep(0.2)
    fail("the inspector's list never held the request to %s: %r" % (path, entries))


def smoke_http_buffered(wine, server, origin):
    say("smoke 5: HTTP tunnel, buffered: a request with a body, whole in control messages, seen by the inspector")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        metrics_port = s.getsockname()[1]

    def exercise(m):
        expect_mode(m, "buffered")
        say("  registered; public host %s" % m.group(1))
        size = post_through(server.http_port, m.group(1))
        say("  a POST carried %d bytes both ways" % size)
        say("  the inspector's page answered and listed it (%d entries)" % inspector_lists(metrics_port, "/echo", size))

    # An explicit -url asks for streaming, which this server does not offer:
    # the origin is given as host and port.
    client_on_pipes(wine, server, ["-proto", "http", "-subdomain", "winebuffered", "127.0.0.1", str(origin.port)],
                    HTTP_REGISTERED, exercise,
                    env={"VELMORA_METRICS_ADDR": "127.0.0.1:%d" % metrics_port, "VELMORA_INSPECT": "on"})


def smoke_udp_public(wine, server, udp_echo):
    say("smoke 6: UDP tunnel over the public UDP channel")

    def exercise(m):
        expect_mode(m, "public")
        say("  registered; public UDP port %s" % m.group(1))
        say("  %d datagrams came back through the tunnel" % datagrams_through(int(m.group(1))))

    client_on_pipes(wine, server, ["-proto", "udp", "127.0.0.1", str(udp_echo.port)], UDP_REGISTERED, exercise)


def plain(screen):
    """The text of Wine's console rendering: it moves the cursor over blanks
    (ESC [ n C) and wraps everything in cursor and colour sequences."""
    text = re.sub(rb"\x1b\[(\d*)C", lambda m: b" " * int(m.group(1) or 1), bytes(screen))
    text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\r", b"", text)
    return text


def read_all(f):
    f.seek(0)
    return f.read()


def wait_for_public_port(read_log, proc):
    deadline = time.time() + WAIT
    while time.time() < deadline:
        m = re.search(rb"public port (\d+)", read_log())
        if m:
            return int(m.group(1))
        if proc.poll() is not None:
            fail("the client ended with status %d before registering: %r" % (proc.returncode, read_log()))
        time.sleep(0.2)
    fail("the client did not register: %r" % read_log())


def main():
    args = sys.argv[1:]
    with_unit_tests = "--no-unit-tests" not in args
    build_dir, devserver = [a for a in args if a != "--no-unit-tests"]
    wine = Wine(build_dir)
    work = tempfile.mkdtemp(prefix="velmora-wine-tests-")
    servers = []
    try:
        check_version(wine)
        unit = run_unit_tests(wine) if with_unit_tests else 0
        echo = EchoService()
        server = DevServer(devserver, work)
        servers.append(server)
        say("devserver on %s, local echo service on 127.0.0.1:%d" % (server.address, echo.port))
        smoke_on_pipes(wine, server, echo)
        smoke_on_console(wine, server, echo, b"q", "2 (q)")
        smoke_on_console(wine, server, echo, b"\x03", "3 (Ctrl-C)")
        origin = WebOrigin()
        smoke_http_streamed(wine, server, origin)
        buffered = DevServer(devserver, work, "devserver-buffered", "-buffered-only")
        servers.append(buffered)
        smoke_http_buffered(wine, buffered, origin)
        smoke_udp_public(wine, server, UDPEchoService())
        # The version check and the six smoke runs count beside the unit tests.
        print("windows: %d passed, 0 failed" % (unit + 7), flush=True)
    finally:
        for server in servers:
            server.stop()
        wine.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
