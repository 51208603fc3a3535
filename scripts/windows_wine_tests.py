#!/usr/bin/env python3
"""The Windows build under Wine: the version report byte for byte, the unit
tests, and the client against the Linux development server on loopback.

usage: windows_wine_tests.py BUILD_WINDOWS_DIR DEVSERVER_BINARY

Wine runs headless in a prefix made for this run and removed after it. The
smoke test runs the client twice: once with its output on pipes (no
dashboard; stopped by an interrupt), and once on a pseudo-terminal, which
Wine turns into a Windows console: the dashboard is drawn there and the q
key, read from the console's input buffer, ends the client with status 0.
Every run registers, carries one TCP connection both ways and must leave
the server seeing its control connection end.
"""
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


class DevServer:
    def __init__(self, binary, work):
        self.log_path = os.path.join(work, "devserver.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([binary, "-listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                                     stderr=self.log, text=True)
        self.pin = self.address = None
        for line in self.proc.stdout:
            if line.startswith("pin: "):
                self.pin = line[5:].strip()
            elif line.startswith("listening on "):
                self.address = line[len("listening on "):].strip()
            if self.pin and self.address:
                break
        if not (self.pin and self.address):
            fail("the devserver did not start")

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
    build_dir, devserver = sys.argv[1], sys.argv[2]
    wine = Wine(build_dir)
    work = tempfile.mkdtemp(prefix="velmora-wine-tests-")
    server = None
    try:
        check_version(wine)
        unit = run_unit_tests(wine)
        echo = EchoService()
        server = DevServer(devserver, work)
        say("devserver on %s, local echo service on 127.0.0.1:%d" % (server.address, echo.port))
        smoke_on_pipes(wine, server, echo)
        smoke_on_console(wine, server, echo, b"q", "2 (q)")
        smoke_on_console(wine, server, echo, b"\x03", "3 (Ctrl-C)")
        # The version check and the three smoke runs count beside the unit tests.
        print("windows: %d passed, 0 failed" % (unit + 4), flush=True)
    finally:
        if server:
            server.stop()
        wine.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
