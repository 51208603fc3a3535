#!/usr/bin/env python3
"""The relay benchmark: the tunnel against plain loopback, socat and ssh.

Run it through scripts/bench.sh, which installs and builds first. Every set-up
carries the load generator's traffic to a fresh local service through a
freshly started relay, on 127.0.0.1 only. Every process started here is
recorded by pid and ended (with whatever it forked) when its set-up is done
and on any exit.

Prints a markdown table and writes build/bench/results.json (or --json):
{set-up: {figure: value}} plus "machine", "best_peer", "run" and "commit".
With --repeat N each figure is the median of N rounds, and --build NAME=DIR adds
the tunnel built from another commit, so a change is measured before and after
in the same run, on the same machine state.
"""
import argparse
import functools
import json
import os
import pwd
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BIN = ROOT / "build-rel"
LOADGEN = str(BIN / "velmora-loadgen")
FLOOR = str(BIN / "velmora-floor")
RESULTS = ROOT / "build" / "bench" / "results.json"

GIB = 1 << 30
BULK_BYTES = GIB
BULK_RUNS = 3
FIRST_BYTE_COUNT = 1000
CONNS, BATCH, ECHO_SECONDS, ECHO_SIZE = 1000, 64, 10, 32

SETUPS = ("direct", "velmora", "floor", "socat", "socat-tuned", "ssh", "ssh-aes128gcm")
# The tunnel's shape with the TLS library taken out: what the relay could carry at all. Only
# its bulk figures mean anything; it is a reference for the tunnel, not a peer.
BULK_ONLY = ("floor",)
# UDP: the echo service straight, and a udp tunnel through each of the devserver's channels.
UDP_SETUPS = ("udp-direct", "udp-public", "udp-legacy-sealed", "udp-legacy-clear")
UDP_SIZES = (64, 1275)          # the smallest usual datagram and the largest a public frame carries
UDP_RUN_SECONDS = 1             # per rate tried in the search
UDP_LATENCY_RATE, UDP_LATENCY_SECONDS = 1000, 5
UDP_CPU_RATE, UDP_CPU_SECONDS = 20000, 5
PEERS = ("socat", "socat-tuned", "ssh", "ssh-aes128gcm")
HIGHER, LOWER = "higher", "lower"
# (key, label, which way is better); every one gets a ratio to direct and to the best peer.
FIGURES = (
    ("up_mbps", "bulk up, MB/s", HIGHER),
    ("down_mbps", "bulk down, MB/s", HIGHER),
    ("up_cpu_s_per_gib", "relay CPU up, s/GiB", LOWER),
    ("down_cpu_s_per_gib", "relay CPU down, s/GiB", LOWER),
    ("first_byte_p50_ms", "first byte p50, ms", LOWER),
    ("first_byte_p99_ms", "first byte p99, ms", LOWER),
    ("first_byte_failures", "first byte failures", LOWER),
    ("conc_failures", "1000 conns: failures", LOWER),
    ("conc_open_seconds", "1000 conns: time to open all, s", LOWER),
    ("conc_rtt_p50_ms", "1000 conns: echo p50, ms", LOWER),
    ("conc_rtt_p99_ms", "1000 conns: echo p99, ms", LOWER),
    ("rss_kib_per_conn", "relay RSS per conn, KiB", LOWER),
    ("pss_kib_per_conn", "relay PSS per conn, KiB", LOWER),
)
# Shown for the tunnel only: its two ends separately (the peers' figure is their sum).
SPLIT_FIGURES = (
    ("client_rss_kib_per_conn", "  of which client, KiB"),
    ("devserver_rss_kib_per_conn", "  of which devserver, KiB"),
)

# What the relays print on a healthy run, start and stop included.
NORMAL_LOG_LINES = (
    r"\[client\] Explicit server certificate pin enabled$",
    r"\[client\] đăng ký thành công, public port \d+$",
    r"\[devserver\] listening on ",
    r"\[devserver\] registered (tcp|udp) tunnel ",
    r"\[devserver\] udp (channel|session) ",
    r"^udp \d+ B at \d+/s: loss ",
    r"\[devserver\] control connection of \S+ ended$",
    r"\[devserver\] terminated, stopping$",
    r"^Server listening on 127\.0\.0\.1 port \d+\.$",
    r"^Accepted publickey for ",
    r"^Received signal 15; terminating\.$",
    r"^Received disconnect from 127\.0\.0\.1 port \d+:11: disconnected by user$",
    r"^Disconnected from user \S+ 127\.0\.0\.1 port \d+$",
)

TICK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024


class BenchError(Exception):
    pass


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes

def proc_stat(pid):
    """(ppid, state, CPU ticks including reaped children, start time), or None once gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            data = f.read().decode(errors="replace")
    except OSError:
        return None
    # The command name may hold spaces and parentheses: fields start after the last ')'.
    f = data[data.rindex(")") + 2:].split()
    return int(f[1]), f[0], sum(int(x) for x in f[11:15]), int(f[19])


def snapshot():
    stats = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = proc_stat(int(name))
            if st:
                stats[int(name)] = st
    return stats


def tree(roots, stats=None):
    """The roots and all their descendants that are alive (zombies included)."""
    stats = stats if stats is not None else snapshot()
    children = {}
    for pid, st in stats.items():
        children.setdefault(st[0], []).append(pid)
    found, todo = set(), [r for r in roots if r in stats]
    while todo:
        pid = todo.pop()
        if pid not in found:
            found.add(pid)
            todo.extend(children.get(pid, ()))
    return found


def alive(pid, start):
    st = proc_stat(pid)
    return st is not None and st[3] == start and st[1] != "Z"


class Processes:
    """What one set-up started, by pid. Output goes to files in `logdir`."""

    def __init__(self, logdir):
        self.logdir = logdir
        logdir.mkdir(parents=True, exist_ok=True)
        self.running = []

    def start(self, name, argv, stdout=None, stdin=subprocess.DEVNULL):
        out = stdout if stdout is not None else open(self.logdir / f"{name}.out", "wb")
        with open(self.logdir / f"{name}.err", "ab") as err:
            p = subprocess.Popen([str(a) for a in argv], stdout=out, stderr=err, stdin=stdin,
                                 start_new_session=True)
        if stdout is None:
            out.close()
        self.running.append(p)
        return p

    def stop(self, p):
        """Ends `p`, waits for it, then ends what it forked that outlived it."""
        stats = snapshot()
        forked = {pid: stats[pid][3] for pid in tree([p.pid], stats) if pid != p.pid}
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for sig in (signal.SIGTERM, signal.SIGKILL):
            left = {pid: start for pid, start in forked.items() if alive(pid, start)}
            for pid in left:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 3
            while left and time.monotonic() < deadline:
                time.sleep(0.05)
                left = {pid: start for pid, start in left.items() if alive(pid, start)}
            forked = left
        if p in self.running:
            self.running.remove(p)

    def stop_all(self):
        for p in reversed(list(self.running)):
            self.stop(p)

    def unusual_lines(self):
        """Lines of the processes' standard error that a healthy run does not print."""
        found = []
        for path in sorted(self.logdir.glob("*.err")):
            for line in path.read_text(errors="replace").splitlines():
                if not any(re.search(p, line) for p in NORMAL_LOG_LINES):
                    found.append(f"{path.stem}: {line}")
        return found

    def print_tails(self, lines=15):
        for path in sorted(self.logdir.glob("*.err")):
            text = path.read_text(errors="replace").splitlines()
            if text:
                log(f"--- last lines of {path.name} ({len(text)} lines) ---")
                for line in text[-lines:]:
                    log("    " + line)


def run_json(procs, name, argv, timeout):
    """Runs a load generator command to the end; its last output line is JSON."""
    p = procs.start(name, argv, stdout=subprocess.PIPE)
    try:
        out, _ = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        procs.stop(p)
        raise BenchError(f"{name}: no result within {timeout} s")
    procs.running.remove(p)
    lines = out.decode(errors="replace").strip().splitlines()
    try:
        result = json.loads(lines[-1])
    except (IndexError, ValueError):
        raise BenchError(f"{name}: exit {p.returncode}, no JSON result")
    if "error" in result:
        raise BenchError(f"{name}: {result['error']}")
    return result


def read_line(p, timeout):
    """One line of `p`'s output, or BenchError after `timeout` seconds."""
    ready, _, _ = select.select([p.stdout], [], [], timeout)
    if not ready:
        raise BenchError(f"load generator: no output within {timeout} s")
    return p.stdout.readline().decode(errors="replace").strip()


# ------------------------------------------------------------------ network

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True once something listens on 127.0.0.1:`port`, found without connecting
    (a TLS listener would log a failed handshake for a bare connect)."""
    local = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as f:
        return any(line.split()[1] == local and line.split()[3] == "0A" for line in list(f)[1:])


def echo_probe(port):
    """True once a byte sent to `port` comes back: the whole path is up."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"p")
            return s.recv(1) == b"p"
    except OSError:
        return False


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise BenchError(f"timed out waiting for {what}")


def read_text(path):
    try:
        return path.read_text(errors="replace")
    except OSError:
        return ""


# ------------------------------------------------------------------ set-ups

class Relay:
    """Where the load generator connects, and the processes that do the relaying,
    grouped as memory is reported (the tunnel's two ends apart, a peer as one)."""

    def __init__(self, port, groups):
        self.port = port
        self.groups = groups  # name -> [root pid]; empty for direct

    def roots(self):
        return [pid for pids in self.groups.values() for pid in pids]


def start_service(procs):
    p = procs.start("service", [LOADGEN, "serve", "-port", "0"], stdout=subprocess.PIPE)
    port = int(read_line(p, 10))
    return port


def start_direct(procs, work, service):
    return Relay(service, {})


def start_velmora(procs, work, service, bindir=BIN):
    listen, public = free_port(), free_port()
    dev = procs.start("devserver", [bindir / "velmora-devserver", "-listen", f"127.0.0.1:{listen}",
                                    "-public-port", public])
    pin = wait_until(lambda: re.search(r"^pin: ([0-9a-f]{64})$", read_text(procs.logdir / "devserver.out"), re.M),
                     10, "the devserver's pin").group(1)
    client = procs.start("client", [bindir / "velmora-client", "-server", f"127.0.0.1:{listen}", "-cert-pin", pin,
                                    "-ui=false", "127.0.0.1", service])
    registered = wait_until(
        lambda: re.search(r"đăng ký thành công, public port (\d+)", read_text(procs.logdir / "client.err")),
        15, "the client's registration")
    if int(registered.group(1)) != public:
        raise BenchError(f"client registered public port {registered.group(1)}, asked for {public}")
    wait_until(lambda: echo_probe(public), 10, "an echo through the tunnel")
    return Relay(public, {"client": [client.pid], "devserver": [dev.pid]})


def start_floor(procs, work, service):
    listen, public = free_port(), free_port()
    server = procs.start("floor-server", [FLOOR, "server", "-listen", f"127.0.0.1:{listen}", "-public-port", public])
    wait_until(lambda: (listening(listen) and listening(public)) or server.poll() is not None, 10,
               "the floor server's listeners")
    if server.poll() is not None:
        raise BenchError(f"floor server exited with status {server.returncode}")
    client = procs.start("floor-client", [FLOOR, "client", "-server", f"127.0.0.1:{listen}",
                                          "-local", f"127.0.0.1:{service}"])
    wait_until(lambda: echo_probe(public), 10, "an echo through the floor")
    # Grouped as the tunnel's ends are, so the CPU figures add up the same way.
    return Relay(public, {"client": [client.pid], "devserver": [server.pid]})


def make_certificate(work):
    """A throw-away self-signed certificate of the same key type as the devserver's."""
    key, cert = work / "socat-key.pem", work / "socat-cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost"],
                   check=True, capture_output=True)
    pem = work / "socat.pem"
    pem.write_bytes(key.read_bytes() + cert.read_bytes())
    return pem


def start_socat(procs, work, service, tuned=False):
    pem = make_certificate(work)
    public, tls = free_port(), free_port()
    opt = ",nodelay" if tuned else ""
    flags = ["-b", "65536"] if tuned else []
    # bind=127.0.0.1: socat's listeners take every interface otherwise.
    # backlog=128, as sshd's forwarded ports have: with socat's default of 5 a burst
    # of 64 connects overflows the queue and the figures measure the kernel's SYN
    # retransmission back-off (seconds) instead of the relay.
    listen = "fork,reuseaddr,bind=127.0.0.1,backlog=128"
    server = procs.start("socat-server", ["socat", *flags,
                                          f"OPENSSL-LISTEN:{tls},{listen},cert={pem},verify=0{opt}",
                                          f"TCP:127.0.0.1:{service}{opt}"])
    wait_until(lambda: listening(tls), 10, "socat's TLS listener")
    client = procs.start("socat-client", ["socat", *flags,
                                          f"TCP-LISTEN:{public},{listen}{opt}",
                                          f"OPENSSL:127.0.0.1:{tls},verify=0{opt}"])
    wait_until(lambda: listening(public), 10, "socat's public listener")
    wait_until(lambda: echo_probe(public), 10, "an echo through socat")
    return Relay(public, {"socat": [client.pid, server.pid]})


def start_socat_tuned(procs, work, service):
    return start_socat(procs, work, service, tuned=True)


def ensure_privsep_dir():
    """sshd started as root insists on its (empty) privilege separation directory,
    which only the system service creates. Returns it when made here."""
    path = Path("/run/sshd")
    if os.geteuid() != 0 or path.exists():
        return None
    path.mkdir(mode=0o755)
    return path


def start_ssh(procs, work, service, cipher=None, probe=echo_probe):
    user = pwd.getpwuid(os.getuid()).pw_name
    host_key, user_key = work / "ssh_host_key", work / "ssh_user_key"
    for key in (host_key, user_key):
        if not key.exists():
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    (work / "authorized_keys").write_bytes(Path(f"{user_key}.pub").read_bytes())
    sshd_port, public = free_port(), free_port()
    config = work / "sshd_config"
    config.write_text("\n".join([
        "ListenAddress 127.0.0.1",
        f"Port {sshd_port}",
        f"HostKey {host_key}",
        f"AuthorizedKeysFile {work / 'authorized_keys'}",
        f"AllowUsers {user}",
        "PermitRootLogin prohibit-password",
        "PubkeyAuthentication yes",
        "PasswordAuthentication no",
        "KbdInteractiveAuthentication no",
        "AllowTcpForwarding remote",
        "AllowAgentForwarding no",
        "X11Forwarding no",
        "PermitTTY no",
        "PidFile none",
        "UsePAM no",
        "StrictModes no",
        "",
    ]))
    sshd = procs.start("sshd", ["/usr/sbin/sshd", "-D", "-e", "-f", config])
    wait_until(lambda: "Server listening" in read_text(procs.logdir / "sshd.err") or sshd.poll() is not None,
               10, "sshd to listen")
    if sshd.poll() is not None:
        raise BenchError(f"sshd exited with status {sshd.returncode}")
    # -F /dev/null: the user's and the system's client settings stay out of the figures.
    argv = ["ssh", "-F", "/dev/null", "-N", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR",
            "-i", user_key, "-p", sshd_port, "-R", f"{public}:127.0.0.1:{service}"]
    if cipher:
        argv += ["-c", cipher]
    client = procs.start("ssh", argv + [f"{user}@127.0.0.1"])
    wait_until(lambda: probe(public) or client.poll() is not None, 15, "an answer through ssh")
    if client.poll() is not None:
        raise BenchError(f"ssh exited with status {client.returncode}")
    return Relay(public, {"ssh": [client.pid, sshd.pid]})


def start_ssh_aes128gcm(procs, work, service):
    return start_ssh(procs, work, service, cipher="aes128-gcm@openssh.com")


STARTERS = {
    "direct": start_direct,
    "velmora": start_velmora,
    "floor": start_floor,
    "socat": start_socat,
    "socat-tuned": start_socat_tuned,
    "ssh": start_ssh,
    "ssh-aes128gcm": start_ssh_aes128gcm,
}


def udp_echo_probe(port):
    """True once a datagram sent to `port` comes back."""
    with socket.socket(type=socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        try:
            s.sendto(b"probe", ("127.0.0.1", port))
            return s.recv(64) == b"probe"
        except OSError:
            return False


def free_udp_port():
    with socket.socket(type=socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_udp_tunnel(procs, service, mode):
    listen, public = free_port(), free_udp_port()
    dev = procs.start("devserver", [BIN / "velmora-devserver", "-listen", f"127.0.0.1:{listen}",
                                    "-public-port", public, "-udp-mode", mode])
    pin = wait_until(lambda: re.search(r"^pin: ([0-9a-f]{64})$", read_text(procs.logdir / "devserver.out"), re.M),
                     10, "the devserver's pin").group(1)
    client = procs.start("client", [BIN / "velmora-client", "-server", f"127.0.0.1:{listen}", "-cert-pin", pin,
                                    "-ui=false", "-proto", "udp", "127.0.0.1", service])
    wait_until(lambda: udp_echo_probe(public), 20, "an echo through the udp tunnel")
    return Relay(public, {"client": [client.pid], "devserver": [dev.pid]})


UDP_STARTERS = {
    "udp-direct": lambda procs, service: Relay(service, {}),
    "udp-public": lambda procs, service: start_udp_tunnel(procs, service, "public"),
    "udp-legacy-sealed": lambda procs, service: start_udp_tunnel(procs, service, "legacy-sealed"),
    "udp-legacy-clear": lambda procs, service: start_udp_tunnel(procs, service, "legacy-clear"),
}


def run_udp_setup(name, logroot):
    """Highest rate held with at most 0.1% loss per size, echo round trips at a moderate
    rate, and the client's CPU per million echoed datagrams (each crosses it both ways)."""
    procs = Processes(logroot / name)
    start = time.monotonic()
    fig = {}
    try:
        p = procs.start("service", [LOADGEN, "udpserve", "-port", "0"], stdout=subprocess.PIPE)
        service = int(read_line(p, 10))
        relay = UDP_STARTERS[name](procs, service)
        for size in UDP_SIZES:
            r = run_json(procs, f"udpmax-{size}", [LOADGEN, "udpmax", "-port", relay.port, "-size", size,
                                                   "-seconds", UDP_RUN_SECONDS], 300)
            fig[f"udp{size}_rate"] = r["best_rate"]
            fig[f"udp{size}_loss"] = r["best_loss"]
            fig[f"udp{size}_runs"] = r["runs"]
            log(f"[{name}] {size} B: {r['best_rate']:.0f} datagrams/s held, loss {r['best_loss'] * 100:.3f}%")
        r = run_json(procs, "udprtt", [LOADGEN, "udprate", "-port", relay.port, "-size", 64, "-rate",
                                       UDP_LATENCY_RATE, "-seconds", UDP_LATENCY_SECONDS], 60)
        fig.update({"udp_rtt_p50_ms": r["rtt_p50_ms"], "udp_rtt_p99_ms": r["rtt_p99_ms"],
                    "udp_rtt_max_ms": r["rtt_max_ms"], "udp_rtt_loss": r["loss"]})
        log(f"[{name}] echo at {UDP_LATENCY_RATE}/s: p50 {r['rtt_p50_ms']:.3f} ms, p99 {r['rtt_p99_ms']:.3f} ms")
        if relay.groups:
            # The devserver's share too: it tells which end holds the rate down.
            ends = {end: Relay(relay.port, {end: pids}) for end, pids in relay.groups.items()}
            for size in UDP_SIZES:
                before = {end: cpu_seconds(r) for end, r in ends.items()}
                r = run_json(procs, f"udpcpu-{size}", [LOADGEN, "udprate", "-port", relay.port, "-size", size,
                                                       "-rate", UDP_CPU_RATE, "-seconds", UDP_CPU_SECONDS], 60)
                for end, er in ends.items():
                    used = cpu_seconds(er) - before[end]
                    fig[f"udp{size}_{end}_cpu_s_per_million"] = used / max(r["received"], 1) * 1e6
                fig[f"udp{size}_cpu_run_loss"] = r["loss"]
                log(f"[{name}] CPU at {size} B per million echoed datagrams: "
                    + ", ".join(f"{end} {fig[f'udp{size}_{end}_cpu_s_per_million']:.2f} s" for end in ends)
                    + f" (loss {r['loss'] * 100:.2f}%)")
    except (BenchError, subprocess.CalledProcessError, OSError, ValueError, KeyError) as e:
        log(f"[{name}] FAILED: {e}")
        procs.print_tails()
        fig["error"] = str(e)
    finally:
        procs.stop_all()
    unusual = procs.unusual_lines()
    fig["unusual_log_lines"] = len(unusual)
    for line in unusual[-10:]:
        log("    " + line)
    fig["seconds"] = round(time.monotonic() - start, 1)
    return fig


def print_udp_report(results, setups):
    print(f"\n## UDP\n\nHighest rate held with at most 0.1% loss ({UDP_RUN_SECONDS} s per rate tried, one "
          f"peer), echo round trip of 64 B at {UDP_LATENCY_RATE}/s for {UDP_LATENCY_SECONDS} s, client CPU at "
          f"{UDP_CPU_RATE}/s for {UDP_CPU_SECONDS} s per million echoed datagrams (each crosses the client both "
          f"ways).\n")
    rows = [(f"udp{n}_rate", f"{n} B: datagrams/s held") for n in UDP_SIZES]
    rows += [(f"udp{n}_rate_vs_direct", f"{n} B: ÷ direct") for n in UDP_SIZES]
    rows += [("udp_rtt_p50_ms", "echo p50, ms"), ("udp_rtt_p99_ms", "echo p99, ms")]
    rows += [(f"udp{n}_client_cpu_s_per_million", f"{n} B: client CPU s / million") for n in UDP_SIZES]
    rows += [(f"udp{n}_devserver_cpu_s_per_million", f"{n} B: devserver CPU s / million") for n in UDP_SIZES]
    print("| figure | " + " | ".join(setups) + " |")
    print("|---|" + "---:|" * len(setups))
    for key, label in rows:
        cells = []
        for s in setups:
            v = results["udp"][s].get(key)
            cells.append("–" if v is None else (f"{v:.0f}" if key.endswith("_rate") else f"{v:.3g}"))
        print(f"| {label} | " + " | ".join(cells) + " |")
    failed = [s for s in setups if "error" in results["udp"][s]]
    if failed:
        print("\nFailed UDP set-ups: " + "; ".join(f"{s}: {results['udp'][s]['error']}" for s in failed))


# ------------------------------------------------------------------ figures

def cpu_seconds(relay):
    stats = snapshot()
    return sum(stats[pid][2] for pid in tree(relay.roots(), stats)) / TICK


def settle(relay, processes, timeout=15):
    """Waits until the relay is back to `processes` processes: a relay that forks per
    connection has ended (and counted) the children of the connections just closed."""
    deadline = time.monotonic() + timeout
    while len(tree(relay.roots())) > processes and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.1)


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/statm") as f:
                total += int(f.read().split()[1]) * PAGE_KIB
        except (OSError, IndexError, ValueError):
            pass
    return total


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except (OSError, StopIteration, ValueError):
            pass
    return total


def memory(relay):
    """RSS per group and in all, and PSS in all, in KiB. RSS counts the pages a forked
    child shares with its parent once per process; PSS splits them."""
    stats = snapshot()
    groups = {name: tree(pids, stats) for name, pids in relay.groups.items()}
    every = set().union(*groups.values()) if groups else set()
    m = {f"{name}_rss": rss_kib(pids) for name, pids in groups.items()} if len(groups) > 1 else {}
    m["rss"] = rss_kib(every)
    m["pss"] = pss_kib(every)
    return m


def measure_concurrency(relay, procs):
    idle_processes = len(tree(relay.roots()))
    idle = memory(relay)
    p = procs.start("concurrent", [LOADGEN, "concurrent", "-port", relay.port, "-conns", CONNS, "-batch", BATCH,
                                   "-seconds", ECHO_SECONDS, "-size", ECHO_SIZE, "-hold", 1],
                    stdout=subprocess.PIPE, stdin=subprocess.PIPE)
    line = read_line(p, 540)  # beyond the generator's own worst case: 16 batches of 30 s
    if line != "open":
        raise BenchError(f"concurrent: expected 'open', got {line!r}")
    # Read while the connections sit idle: reading thousands of processes' page
    # tables takes seconds of CPU that must not land in the echo rounds.
    busy = memory(relay)
    p.stdin.close()  # the generator's go-ahead
    result = json.loads(read_line(p, ECHO_SECONDS + 60))
    p.wait(10)
    procs.running.remove(p)
    settle(relay, idle_processes)
    opened = max(result["opened"], 1)
    fig = {
        "conc_failures": result["failures"],
        "conc_opened": result["opened"],
        "conc_open_seconds": result["open_seconds"],
        "conc_connect_failures": result["connect_failures"],
        "conc_echo_errors": result["echo_errors"],
        "conc_timeouts": result["timeouts"],
        "conc_mismatches": result["mismatches"],
        "conc_rtt_p50_ms": result["rtt_p50_ms"],
        "conc_rtt_p99_ms": result["rtt_p99_ms"],
        "conc_rtt_max_ms": result["rtt_max_ms"],
    }
    if result["first_error"]:
        fig["conc_first_error"] = result["first_error"]
    for key in busy:
        value = (busy[key] - idle[key]) / opened if relay.groups else None
        fig[f"{key}_kib_per_conn"] = value
    return fig


def measure_first_byte(relay, procs):
    idle_processes = len(tree(relay.roots()))
    r = run_json(procs, "firstbyte", [LOADGEN, "firstbyte", "-port", relay.port, "-count", FIRST_BYTE_COUNT], 600)
    settle(relay, idle_processes)
    fig = {"first_byte_p50_ms": r["p50_ms"], "first_byte_p99_ms": r["p99_ms"], "first_byte_max_ms": r["max_ms"],
           "first_byte_failures": r["failures"]}
    if r["first_error"]:
        fig["first_byte_first_error"] = r["first_error"]
    return fig


def measure_bulk(relay, procs, name):
    fig = {}
    for direction in ("up", "down"):
        speeds, cpus = [], []
        for run in range(BULK_RUNS):
            idle_processes = len(tree(relay.roots()))
            before = cpu_seconds(relay)
            r = run_json(procs, f"bulk-{direction}", [LOADGEN, "bulk", "-port", relay.port, "-dir", direction,
                                                       "-bytes", BULK_BYTES], 180)
            settle(relay, idle_processes)
            cpus.append((cpu_seconds(relay) - before) / (BULK_BYTES / GIB))
            speeds.append(r["mbps"])
            log(f"[{name}] bulk {direction} {run + 1}/{BULK_RUNS}: {r['mbps']:.1f} MB/s, relay CPU {cpus[-1]:.2f} s/GiB")
        fig[f"{direction}_mbps"] = statistics.median(speeds)
        fig[f"{direction}_mbps_runs"] = speeds
        fig[f"{direction}_cpu_s_per_gib"] = statistics.median(cpus) if relay.groups else None
    return fig


def measure_aes_speed():
    """openssl's AES-256-GCM on one core, 16 KiB blocks, MB/s (only that block size is
    run: the same figure as the full table's last column, in one second instead of six)."""
    out = subprocess.run(["openssl", "speed", "-mr", "-evp", "aes-256-gcm", "-seconds", "1", "-bytes", "16384"],
                         check=True, capture_output=True, text=True).stdout
    line = next(l for l in out.splitlines() if l.startswith("+F:"))
    return float(line.split(":")[-1]) / 1e6  # bytes/s


def measure_connections(relay, procs, name, fig):
    """The concurrency, memory and first-byte figures, into `fig`."""
    # Memory first, while the relay has carried nothing but the probe.
    phase = time.monotonic()
    fig.update(measure_concurrency(relay, procs))
    fig["conc_seconds"] = round(time.monotonic() - phase, 1)
    log(f"[{name}] 1000 conns: {fig['conc_failures']} failures, open in {fig['conc_open_seconds']:.1f} s, "
        f"echo p50 {fig['conc_rtt_p50_ms']:.2f} ms ({fig['conc_seconds']} s)")
    phase = time.monotonic()
    fig.update(measure_first_byte(relay, procs))
    fig["first_byte_seconds"] = round(time.monotonic() - phase, 1)
    log(f"[{name}] first byte: p50 {fig['first_byte_p50_ms']:.2f} ms, p99 {fig['first_byte_p99_ms']:.2f} ms "
        f"({fig['first_byte_seconds']} s)")


def run_setup(name, logroot, work):
    procs = Processes(logroot / name.replace("/", "_"))
    start = time.monotonic()
    try:
        service = start_service(procs)
        relay = STARTERS[name](procs, work, service)
        fig = {"start_seconds": round(time.monotonic() - start, 1)}
        if name not in BULK_ONLY:
            measure_connections(relay, procs, name, fig)
        phase = time.monotonic()
        fig.update(measure_bulk(relay, procs, name))
        fig["bulk_seconds"] = round(time.monotonic() - phase, 1)
    except (BenchError, subprocess.CalledProcessError, OSError, ValueError, KeyError) as e:
        log(f"[{name}] FAILED: {e}")
        procs.print_tails()
        fig = {"error": str(e)}
    finally:
        procs.stop_all()
    unusual = procs.unusual_lines()
    fig["unusual_log_lines"] = len(unusual)
    if unusual:
        log(f"[{name}] {len(unusual)} unusual lines on standard error, the last ones:")
        for line in unusual[-10:]:
            log("    " + line)
    fig["seconds"] = round(time.monotonic() - start, 1)
    log(f"[{name}] done in {fig['seconds']} s")
    return fig


def run_rounds(setups, repeat, logroot, work):
    """Every set-up `repeat` times, a round at a time, so that a slow spell of the
    machine falls on all of them alike. Each figure is the median of the rounds; the
    rounds' values are kept beside it as `<figure>_rounds`."""
    runs = {name: [] for name in setups}
    for round_no in range(repeat):
        for name in setups:
            if repeat > 1:
                log(f"[{name}] round {round_no + 1}/{repeat}")
            runs[name].append(run_setup(name, logroot / f"round{round_no + 1}", work))
    return {name: combine_runs(figs) for name, figs in runs.items()}


def combine_runs(figs):
    if len(figs) == 1:
        return figs[0]
    combined = {}
    for key in dict.fromkeys(k for fig in figs for k in fig):
        values = [fig[key] for fig in figs if key in fig]
        numbers = [v for v in values if isinstance(v, (int, float)) and not isinstance(v, bool)]
        if key.endswith("_runs"):
            combined[key] = [x for v in values for x in v]
        elif numbers and len(numbers) == len(values):
            combined[key] = statistics.median(numbers)
            combined[f"{key}_rounds"] = numbers
        else:
            combined[key] = values[-1]
    errors = [fig["error"] for fig in figs if "error" in fig]
    if errors:
        combined["error"] = f"{len(errors)} of {len(figs)} runs failed, the last: {errors[-1]}"
    return combined


# ------------------------------------------------------------------ report

def ratio(value, reference):
    if not isinstance(value, (int, float)) or not isinstance(reference, (int, float)) or reference == 0:
        return None
    return value / reference


def add_ratios(results, setups):
    best_peer = {}
    for key, _, better in FIGURES:
        peers = [(results[p][key], p) for p in PEERS
                 if p in results and isinstance(results[p].get(key), (int, float))]
        best = (max if better == HIGHER else min)(peers) if peers else (None, None)
        best_peer[key] = best[1]
        direct = results.get("direct", {}).get(key)
        for name in setups:
            value = results[name].get(key)
            results[name][f"{key}_vs_direct"] = ratio(value, direct)
            results[name][f"{key}_vs_best_peer"] = ratio(value, best[0])
    results["best_peer"] = best_peer


def cell(value, key):
    if value is None:
        return "–"
    if isinstance(value, int) or key.endswith("failures"):
        return str(int(value))
    return f"{value:.1f}" if key.endswith("mbps") or "kib" in key else f"{value:.2f}"


def print_report(results, setups):
    machine = results["machine"]
    print(f"## Relay benchmark, commit {results['commit']}\n")
    print(f"Bulk: {BULK_BYTES >> 30} GiB each way over one connection, median of {BULK_RUNS}. First byte: "
          f"{FIRST_BYTE_COUNT} fresh connections in turn. Concurrency: {CONNS} connections opened {BATCH} at a "
          f"time, {ECHO_SIZE} bytes echoed once a second for {ECHO_SECONDS} s. Memory: growth with all open, per "
          f"connection. MB = 10^6 bytes.\n")
    if "floor" in setups:
        print("Floor: the tunnel's two processes making the same socket calls, with the TLS library replaced by "
              "one AES-128-GCM pass per byte (velmora-floor); bulk figures only.\n")
    print("| figure | " + " | ".join(setups) + " | best peer |")
    print("|---|" + "---:|" * len(setups) + "---|")
    for key, label, _ in FIGURES:
        row = [cell(results[s].get(key), key) for s in setups]
        print(f"| {label} | " + " | ".join(row) + f" | {results['best_peer'].get(key) or '–'} |")
    for key, label in SPLIT_FIGURES:
        row = [cell(results[s].get(key), key) for s in setups]
        print(f"| {label} | " + " | ".join(row) + " | |")
    print("\nRatios: set-up ÷ direct / set-up ÷ best peer (throughput: higher is better; "
          "everything else: lower is better).\n")
    print("| figure | " + " | ".join(setups) + " |")
    print("|---|" + "---:|" * len(setups))
    for key, label, _ in FIGURES:
        row = []
        for s in setups:
            d, p = results[s].get(f"{key}_vs_direct"), results[s].get(f"{key}_vs_best_peer")
            row.append(f"{'–' if d is None else f'{d:.3g}'} / {'–' if p is None else f'{p:.3g}'}")
        print(f"| {label} | " + " | ".join(row) + " |")
    repeat = results["run"].get("repeat", 1)
    if repeat > 1:
        print(f"\nEach figure above is the median of {repeat} runs, made in rounds. Lowest – highest of the runs:\n")
        print("| figure | " + " | ".join(setups) + " |")
        print("|---|" + "---:|" * len(setups))
        for key, label, _ in FIGURES + tuple((k, l, None) for k, l in SPLIT_FIGURES):
            row = []
            for s in setups:
                values = results[s].get(f"{key}_rounds")
                row.append(f"{cell(min(values), key)} – {cell(max(values), key)}" if values else "–")
            print(f"| {label} | " + " | ".join(row) + " |")
    print(f"\nMachine: AES-256-GCM {machine['aes_256_gcm_mbps']:.0f} MB/s on one core (openssl speed, 16 KiB "
          f"blocks); loopback TCP one connection {cell(machine.get('loopback_up_mbps'), 'mbps')} MB/s up, "
          f"{cell(machine.get('loopback_down_mbps'), 'mbps')} MB/s down (the direct figures).")
    failed = [s for s in setups if "error" in results[s]]
    if failed:
        print("\nFailed set-ups: " + "; ".join(f"{s}: {results[s]['error']}" for s in failed))
    print(f"\nSeconds per set-up: " + ", ".join(f"{s} {results[s]['seconds']}" for s in setups)
          + f"; whole run {results['run']['seconds']} s.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--setups", default=",".join(SETUPS), help="comma-separated subset of " + ",".join(SETUPS))
    parser.add_argument("--udp-setups", default=",".join(UDP_SETUPS),
                        help="comma-separated subset of " + ",".join(UDP_SETUPS) + " (empty: none)")
    parser.add_argument("--keep-logs", action="store_true", help="keep the processes' output after the run")
    parser.add_argument("--repeat", type=int, default=1,
                        help="run the TCP set-ups this many times, in rounds, and report medians with their ranges")
    parser.add_argument("--build", action="append", default=[], metavar="NAME=DIR",
                        help="one more tunnel set-up, velmora@NAME, with the client and devserver of build tree DIR "
                             "(another commit's build-rel/); may be given more than once")
    parser.add_argument("--json", type=Path, default=RESULTS, help=f"where the JSON goes (default {RESULTS})")
    args = parser.parse_args()
    for item in args.build:
        name, sep, bindir = item.partition("=")
        if not sep or not name or not Path(bindir, "velmora-client").is_file():
            parser.error(f"--build {item}: expected NAME=DIR with DIR/velmora-client")
        STARTERS[f"velmora@{name}"] = functools.partial(start_velmora, bindir=Path(bindir).resolve())
        if f"velmora@{name}" not in args.setups.split(","):
            args.setups += f",velmora@{name}"
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    setups = [s for s in args.setups.split(",") if s]
    unknown = [s for s in setups if s not in STARTERS]
    if unknown:
        parser.error("unknown set-up: " + ", ".join(unknown))
    udp_setups = [s for s in args.udp_setups.split(",") if s]
    unknown = [s for s in udp_setups if s not in UDP_STARTERS]
    if unknown:
        parser.error("unknown UDP set-up: " + ", ".join(unknown))

    # Ends the run through the `finally` below, which ends every process still running.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
    work = Path(tempfile.mkdtemp(prefix="velmora-bench-"))
    privsep = None
    begun = time.monotonic()
    try:
        if any(s.startswith("ssh") for s in setups):
            privsep = ensure_privsep_dir()
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True,
                                text=True).stdout.strip() or "unknown"
        results = {"commit": commit}
        log(f"commit {commit}; logs in {work}")
        results["machine"] = {"aes_256_gcm_mbps": measure_aes_speed()}
        results.update(run_rounds(setups, args.repeat, work / "logs", work))
        if udp_setups:
            results["udp"] = {name: run_udp_setup(name, work / "logs") for name in udp_setups}
            direct = results["udp"].get("udp-direct", {})
            for name in udp_setups:
                for size in UDP_SIZES:
                    results["udp"][name][f"udp{size}_rate_vs_direct"] = ratio(
                        results["udp"][name].get(f"udp{size}_rate"), direct.get(f"udp{size}_rate"))
        direct = results.get("direct", {})
        results["machine"]["loopback_up_mbps"] = direct.get("up_mbps")
        results["machine"]["loopback_down_mbps"] = direct.get("down_mbps")
        results["run"] = {"seconds": round(time.monotonic() - begun, 1), "bulk_bytes": BULK_BYTES,
                          "bulk_runs": BULK_RUNS, "first_byte_count": FIRST_BYTE_COUNT, "conns": CONNS,
                          "batch": BATCH, "echo_seconds": ECHO_SECONDS, "echo_size": ECHO_SIZE,
                          "repeat": args.repeat, "builds": args.build}
        add_ratios(results, setups)
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(results, indent=2, ensure_ascii=False) + "\n")
        if setups:
            print_report(results, setups)
        if udp_setups:
            print_udp_report(results, udp_setups)
        print(f"\nJSON: {args.json}")
        failed = any("error" in results[s] for s in setups) or any("error" in v for v in results.get("udp", {}).values())
        return 1 if failed else 0
    finally:
        if privsep:
            try:
                privsep.rmdir()
            except OSError:
                pass
        if args.keep_logs:
            log(f"logs kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
