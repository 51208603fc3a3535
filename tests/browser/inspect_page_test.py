#!/usr/bin/env python3
"""The inspector's page in a real browser.

Runs the development server (buffered HTTP), a small web origin and the
client with VELMORA_INSPECT on, all on loopback; then headless Chromium
opens /inspect/, sees a request made through the tunnel appear without a
reload, opens it (its Authorization value hidden until clicked), replays it
with an edited header and sees the new answer beside the old one. Saves a
screenshot of the page.

Chromium is driven through its DevTools protocol over a WebSocket, with the
standard library alone. Exits 77 (skipped) with a line saying why where
Chromium is missing or cannot start.

usage: inspect_page_test.py BUILD_DIR [--screenshot FILE]
"""
import argparse
import base64
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77


class Failed(Exception):
    pass


def wait_for(what, check, timeout=15.0, every=0.05):
    until = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > until:
            raise Failed("timed out waiting for " + what)
        time.sleep(every)


# --- the web origin ---------------------------------------------------------


class Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = []  # (method, path, X-Demo) of every request
    lock = threading.Lock()

    def answer(self, status, content_type, body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Set-Cookie", "session=s3cr3t-cookie; HttpOnly")
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        demo = self.headers.get("X-Demo", "")
        with Origin.lock:
            Origin.seen.append((self.command, self.path, demo))
        if self.path.startswith("/api/orders"):
            order = json.loads(body or b"{}")
            reply = {"accepted": True, "order": order, "x_demo": demo, "items": [1, 2, 3]}
            self.answer(201, "application/json", json.dumps(reply).encode())
        elif self.path == "/missing":
            self.answer(404, "text/plain; charset=utf-8", b"no such page\n")
        elif self.path == "/logo.svg":
            svg = (b'<svg xmlns="http://www.w3.org/2000/svg" width="120" height="40">'
                   b'<rect width="120" height="40" rx="6" fill="#2457c5"/>'
                   b'<text x="60" y="26" font-size="16" fill="#fff" text-anchor="middle">velmora</text></svg>')
            self.answer(200, "image/svg+xml", svg)
        else:
            self.answer(200, "text/plain; charset=utf-8", b"hello from the local web origin\n")

    do_GET = do_POST = do_PUT = handle_any

    def log_message(self, *args):
        pass


class OriginServer(http.server.ThreadingHTTPServer):
    daemon_threads = True


# --- a WebSocket client, enough for the DevTools protocol --------------------


class DevTools:
    def __init__(self, url, timeout=20.0):
        m = re.match(r"ws://([^/:]+):(\d+)(/.*)", url)
        if not m:
            raise Failed("unexpected DevTools address " + url)
        host, port, path = m.group(1), int(m.group(2)), m.group(3)
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            ("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, host, port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Failed("DevTools closed during the handshake")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise Failed("DevTools refused the WebSocket: " + head.split(b"\r\n")[0].decode())
        self.pending = head.split(b"\r\n\r\n", 1)[1]
        self.next_id = 0

    def _read(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Failed("DevTools closed the connection")
            self.pending += chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def _frame(self):
        b0, b1 = self._read(2)
        length = b1 & 0x7F
        if length == 126:
            length = struct.unpack(">H", self._read(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self._read(8))[0]
        mask = self._read(4) if b1 & 0x80 else None
        data = self._read(length)
        if mask:
            data = bytes(c ^ mask[i % 4] for i, c in enumerate(data))
        return b0 & 0x80, b0 & 0x0F, data

    def _send(self, opcode, data):
        head = bytes([0x80 | opcode])
        if len(data) < 126:
            head += bytes([0x80 | len(data)])
        elif len(data) < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(data)))

    def _message(self):
        parts = []
        while True:
            fin, opcode, data = self._frame()
            if opcode == 0x9:
                self._send(0xA, data)
                continue
            if opcode == 0x8:
                raise Failed("DevTools closed the WebSocket")
            parts.append(data)
            if fin:
                return json.loads(b"".join(parts))

    def call(self, method, **params):
        self.next_id += 1
        me = self.next_id
        self._send(0x1, json.dumps({"id": me, "method": method, "params": params}).encode())
        while True:
            msg = self._message()
            if msg.get("id") == me:
                if "error" in msg:
                    raise Failed("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})

    def js(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise Failed("script failed: %s\n%s" % (expression, r["exceptionDetails"]))
        return r["result"].get("value")


# --- the run ----------------------------------------------------------------


class Processes:
    def __init__(self):
        self.started = []

    def start(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.started.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.started):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.started):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def read_lines(stream, into):
    for line in iter(stream.readline, ""):
        into.append(line)


def through_tunnel(http_port, method, path, body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=10)
    h = {"Host": "demo.localhost"}
    h.update(headers or {})
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def run(build, screenshot, work, procs):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("skipped: Chromium is not installed (Debian package chromium; scripts/setup.sh installs it)")
        return SKIP

    origin = OriginServer(("127.0.0.1", 0), Origin)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    origin_port = origin.server_address[1]

    server = procs.start([os.path.join(build, "velmora-devserver"), "-listen", "127.0.0.1:0", "-state=",
                          "-https-listen=", "-buffered-only"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    server_out = []
    threading.Thread(target=read_lines, args=(server.stdout, server_out), daemon=True).start()
    wait_for("the development server", lambda: any(l.startswith("http on ") for l in server_out))
    pin = next(l.split()[1] for l in server_out if l.startswith("pin: "))
    server_addr = next(l.split()[2] for l in server_out if l.startswith("listening on "))
    http_port = int(next(l for l in server_out if l.startswith("http on ")).strip().rsplit(":", 1)[1])

    env = dict(os.environ, VELMORA_METRICS_ADDR="127.0.0.1:0", VELMORA_INSPECT="on")
    client = procs.start([os.path.join(build, "velmora-client"), "-server", server_addr, "-cert-pin", pin,
                          "-proto", "http", "-subdomain", "demo", "-ui=false", "127.0.0.1", str(origin_port)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    client_log = []
    threading.Thread(target=read_lines, args=(client.stderr, client_log), daemon=True).start()
    line = wait_for("the inspector's address in the client's log",
                    lambda: next((l for l in client_log if "[client] inspector: " in l), None))
    page_url = line.split("[client] inspector: ", 1)[1].strip()
    wait_for("the tunnel", lambda: any("HTTP Tunnel Active" in l for l in client_log))

    # Something in the list before the page opens.
    through_tunnel(http_port, "GET", "/")
    through_tunnel(http_port, "GET", "/logo.svg")
    through_tunnel(http_port, "GET", "/missing")

    profile = os.path.join(work, "profile")
    os.mkdir(profile)
    browser = procs.start([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                           "--disable-background-networking", "--disable-component-update", "--disable-sync",
                           "--user-data-dir=" + profile, "--remote-debugging-port=0", "--window-size=1360,1000",
                           "about:blank"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    browser_log = []
    threading.Thread(target=read_lines, args=(browser.stderr, browser_log), daemon=True).start()
    port_file = os.path.join(profile, "DevToolsActivePort")
    try:
        wait_for("Chromium's DevTools port", lambda: os.path.exists(port_file) and open(port_file).read().count("\n") >= 1
                 or browser.poll() is not None, timeout=30)
    except Failed:
        pass
    if not os.path.exists(port_file):
        print("skipped: Chromium did not start here: " + "".join(browser_log[-5:]).strip())
        return SKIP
    debug_port = int(open(port_file).read().split()[0])

    def page_target():
        c = http.client.HTTPConnection("127.0.0.1", debug_port, timeout=5)
        c.request("GET", "/json/list")
        targets = json.loads(c.getresponse().read())
        return next((t["webSocketDebuggerUrl"] for t in targets if t.get("type") == "page"), None)

    tools = DevTools(wait_for("a page in Chromium", page_target))
    tools.call("Page.enable")
    tools.call("Emulation.setDeviceMetricsOverride", width=1360, height=1000, deviceScaleFactor=1, mobile=False)
    tools.call("Page.navigate", url=page_url)
    wait_for("the page to load", lambda: tools.js("document.readyState") == "complete")
    wait_for("the live list", lambda: tools.js("document.querySelector('#live').textContent") == "live")
    wait_for("the entries made before", lambda: tools.js("document.querySelectorAll('tr.entry').length") >= 2)
    # A reload would lose this.
    tools.js("window.stillThisPage = true")

    order = json.dumps({"sku": "tea-42", "quantity": 2}).encode()
    status, body = through_tunnel(http_port, "POST", "/api/orders?source=web", body=order, headers={
        "Content-Type": "application/json", "X-Demo": "original", "Authorization": "Bearer t0ps3cr3t"})
    if status != 201:
        raise Failed("the tunnel answered %d: %r" % (status, body))

    row = "Array.from(document.querySelectorAll('tr.entry')).find(r => r.querySelector('.path').textContent === '/api/orders?source=web')"
    wait_for("the new request in the list", lambda: tools.js("!!(%s)" % row))
    if tools.js("window.stillThisPage") is not True:
        raise Failed("the page was reloaded")
    tools.js("(%s).click()" % row)
    wait_for("its detail", lambda: tools.js("(document.querySelector('#detail h2') || {}).textContent") ==
             "POST /api/orders?source=web")
    wait_for("its answer", lambda: tools.js("!!document.querySelector('#answers .original pre.body.json')"))
    detail_text = tools.js("document.querySelector('#detail').innerText")
    if "t0ps3cr3t" in detail_text:
        raise Failed("the Authorization value is shown before it was clicked")
    if "s3cr3t-cookie" in detail_text:
        raise Failed("the Set-Cookie value is shown before it was clicked")
    if '{\n  "sku": "tea-42",\n  "quantity": 2\n}' not in detail_text:
        raise Failed("the request's JSON body is not shown pretty-printed:\n" + detail_text)
    tools.js("document.querySelector('#detail button.secret').click()")
    if "Bearer t0ps3cr3t" not in tools.js("document.querySelector('#detail').innerText"):
        raise Failed("a click does not show the hidden value")
    # Opened again, the value is hidden again.
    tools.js("(%s).click()" % row)
    wait_for("the detail again", lambda: tools.js("!!document.querySelector('#detail button.secret')") and
             "t0ps3cr3t" not in tools.js("document.querySelector('#detail').innerText"))

    # Replay with an edited header.
    tools.js("""(() => {
      const row = Array.from(document.querySelectorAll('#replay .header-row'))
        .find(r => r.querySelector('.name').value === 'X-Demo');
      const value = row.querySelector('.value');
      value.value = 'edited in the browser';
      value.dispatchEvent(new Event('input', {bubbles: true}));
      document.querySelector('#replay-send').click();
    })()""")
    wait_for("the replayed answer", lambda: tools.js("!!document.querySelector('#answers .replayed')"))
    replayed = tools.js("document.querySelector('#answers .replayed').innerText")
    original = tools.js("document.querySelector('#answers .original').innerText")
    if "edited in the browser" not in replayed or "HTTP 201" not in replayed:
        raise Failed("the replayed answer is not the new one:\n" + replayed)
    if "edited in the browser" in original or '"x_demo": "original"' not in original:
        raise Failed("the captured answer is not kept beside it:\n" + original)
    with Origin.lock:
        last = Origin.seen[-1]
    if last != ("POST", "/api/orders?source=web", "edited in the browser"):
        raise Failed("the origin did not get the edited replay: %r" % (last,))
    wait_for("the replay in the list", lambda: tools.js("document.querySelectorAll('tr.entry .badge.replay').length") == 1)

    shot = tools.call("Page.captureScreenshot", format="png")
    with open(screenshot, "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    print("inspector page: request seen live, opened, replayed with an edited header; screenshot in " + screenshot)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--screenshot")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="velmora-inspect-page-")
    screenshot = args.screenshot or os.path.join(args.build, "inspector.png")
    procs = Processes()
    try:
        return run(os.path.abspath(args.build), screenshot, work, procs)
    except Failed as e:
        print("FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
