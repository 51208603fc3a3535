#!/usr/bin/env python3
"""The HTTP tunnel benchmark: wrk at the devserver's public HTTP front.

Run it through `bash scripts/bench.sh` (or `bash scripts/bench.sh http` for
this part alone), which installs and builds first. A small fast origin
(`velmora-loadgen http-origin`) is reached four ways, each freshly started,
all on 127.0.0.1: straight (direct), through `ssh -R` (ssh), and through the
tunnel, streamed and buffered (the devserver's -buffered-only). For each:
wrk's requests per second and p50/p99 latency with keep-alive and with
`Connection: close`, and for the tunnel the client's CPU per request; the time from the origin's write of an event to the
public client's read, p50/p99 (not buffered: an event stream cannot be
buffered); and for the streamed tunnel the client's resident memory per open
stream with 64 idle WebSocket streams.

--inspect adds the tunnel once more with the client's inspector capturing
(VELMORA_INSPECT=on beside VELMORA_METRICS_ADDR), as streamed+inspect and
buffered+inspect, with their ratios to the same set-ups without it.

As in run_bench.py, --build NAME=DIR adds the tunnel of another build tree
(streamed@NAME and buffered@NAME) and --repeat N runs every set-up N times in
rounds, reporting medians with their ranges; building the same commit twice
under two names gives the noise between identical builds.

Prints a markdown table with the ratios the goals name, and adds "http" to
build/bench/results.json.
"""
import argparse
import functools
import json
import re
import subprocess
import sys
import tempfile
import time
import http.client
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_bench as rb  # noqa: E402

HOST = "bench.localhost"
WRK_SECONDS, WRK_THREADS, WRK_CONNS = 10, 2, 32
SSE_EVENTS, SSE_GAP_MS = 1000, 5
WS_STREAMS = 64
SETUPS = ("direct", "ssh", "streamed", "buffered")


def http_probe(port, host=HOST):
    """True once a page comes back through `port`: the whole path is up."""
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        c.request("GET", "/", headers={"Host": host})
        ok = c.getresponse().status == 200
        c.close()
        return ok
    except OSError:
        return False


def start_origin(procs):
    p = procs.start("origin", [rb.LOADGEN, "http-origin", "-port", "0"], stdout=subprocess.PIPE)
    return int(rb.read_line(p, 10))


def start_direct(procs, work, origin):
    return rb.Relay(origin, {})


def start_ssh(procs, work, origin):
    return rb.start_ssh(procs, work, origin, probe=http_probe)


def start_tunnel(procs, work, origin, buffered, bindir=rb.BIN, inspect=False):
    listen, front = rb.free_port(), rb.free_port()
    argv = [bindir / "velmora-devserver", "-listen", f"127.0.0.1:{listen}", "-http-listen", f"127.0.0.1:{front}"]
    if buffered:
        argv.append("-buffered-only")
    dev = procs.start("devserver", argv)
    pin = rb.wait_until(lambda: re.search(r"^pin: ([0-9a-f]{64})$", rb.read_text(procs.logdir / "devserver.out"), re.M),
                        10, "the devserver's pin").group(1)
    client_argv = [bindir / "velmora-client", "-server", f"127.0.0.1:{listen}", "-cert-pin", pin,
                   "-ui=false", "-proto", "http", "-subdomain", HOST.split(".")[0], "127.0.0.1", origin]
    if inspect:
        # env runs the client in its own process, so its pid is the client's.
        client_argv = ["env", "VELMORA_METRICS_ADDR=127.0.0.1:0", "VELMORA_INSPECT=on"] + client_argv
    client = procs.start("client", client_argv)
    rb.wait_until(lambda: http_probe(front), 15, "a page through the HTTP tunnel")
    return rb.Relay(front, {"client": [client.pid], "devserver": [dev.pid]})


STARTERS = {
    "direct": start_direct,
    "ssh": start_ssh,
    "streamed": lambda procs, work, origin: start_tunnel(procs, work, origin, False),
    "buffered": lambda procs, work, origin: start_tunnel(procs, work, origin, True),
}
INSPECT_STARTERS = {
    "streamed+inspect": lambda procs, work, origin: start_tunnel(procs, work, origin, False, inspect=True),
    "buffered+inspect": lambda procs, work, origin: start_tunnel(procs, work, origin, True, inspect=True),
}

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def run_wrk(port, close):
    argv = ["wrk", "-t", str(WRK_THREADS), "-c", str(WRK_CONNS), "-d", f"{WRK_SECONDS}s", "--latency",
            "-H", f"Host: {HOST}"]
    if close:
        argv += ["-H", "Connection: close"]
    argv.append(f"http://127.0.0.1:{port}/")
    out = subprocess.run(argv, capture_output=True, timeout=WRK_SECONDS + 60, text=True).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    total = re.search(r"(\d+) requests in", out)
    if not rps or not total:
        raise rb.BenchError("wrk: no result\n" + out)
    lat = {q: float(v) * UNITS[u] for q, v, u in re.findall(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)$", out, re.M)}
    errors = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rps": float(rps.group(1)), "p50_ms": lat.get("50"), "p99_ms": lat.get("99"),
            "requests": int(total.group(1)), "failed": errors + (int(non2xx.group(1)) if non2xx else 0)}


def run_sse(procs, port):
    r = rb.run_json(procs, "sse", [rb.LOADGEN, "sse", "-port", port, "-host", HOST, "-count", SSE_EVENTS,
                                   "-gap", SSE_GAP_MS], SSE_EVENTS * SSE_GAP_MS / 1000 + 30)
    if r.get("events") != SSE_EVENTS:
        raise rb.BenchError(f"sse: {r.get('events')} of {SSE_EVENTS} events arrived")
    return r


def client_rss_per_stream(procs, relay):
    """The client's RSS growth with WS_STREAMS idle WebSocket streams open, per stream."""
    client = relay.groups["client"]
    rb.settle(relay, 2)
    before = rb.rss_kib(client)
    p = procs.start("ws-hold", [rb.LOADGEN, "ws-hold", "-port", relay.port, "-host", HOST, "-count", WS_STREAMS],
                    stdout=subprocess.PIPE)
    line = json.loads(rb.read_line(p, 60))
    if line.get("open") != WS_STREAMS:
        procs.stop(p)
        raise rb.BenchError(f"ws-hold: {line}")
    time.sleep(1)
    after = rb.rss_kib(client)
    procs.stop(p)
    return {"client_rss_kib_before": before, "client_rss_kib_open": after,
            "client_rss_kib_per_stream": (after - before) / WS_STREAMS}


def run_setup(name, logroot, work):
    procs = rb.Processes(logroot / name)
    try:
        origin = start_origin(procs)
        relay = STARTERS[name](procs, work, origin)
        out = {}
        client = rb.Relay(relay.port, {"client": relay.groups["client"]}) if "client" in relay.groups else None
        for close in (False, True):
            rb.log(f"{name}: wrk, {'Connection: close' if close else 'keep-alive'}")
            mode = "close" if close else "keepalive"
            before = rb.cpu_seconds(client) if client else None
            for k, v in run_wrk(relay.port, close).items():
                out[f"{mode}_{k}"] = v
            if client:
                used = rb.cpu_seconds(client) - before
                out[f"{mode}_client_cpu_us_per_request"] = used / max(out[f"{mode}_requests"], 1) * 1e6
        kind = name.partition("@")[0].partition("+")[0]
        if kind != "buffered":
            rb.log(f"{name}: event stream latency")
            sse = run_sse(procs, relay.port)
            out.update({"sse_p50_ms": sse["p50_ms"], "sse_p99_ms": sse["p99_ms"], "sse_max_ms": sse["max_ms"]})
        if kind == "streamed":
            rb.log(f"{name}: client memory with {WS_STREAMS} idle WebSocket streams")
            out.update(client_rss_per_stream(procs, relay))
        return out
    except rb.BenchError as e:
        procs.print_tails()
        return {"error": str(e)}
    finally:
        procs.stop_all()


def goals(r):
    """The issue's goals as ratios, and whether each is met."""
    def ratio(a, b):
        return a / b if a and b else None
    s, b, d, h = (r.get(k, {}) for k in ("streamed", "buffered", "direct", "ssh"))
    rows = [
        ("streamed keep-alive rps / ssh -R keep-alive rps", ratio(s.get("keepalive_rps"), h.get("keepalive_rps")), ">=", 1.5),
        ("streamed keep-alive rps / direct keep-alive rps", ratio(s.get("keepalive_rps"), d.get("keepalive_rps")), ">=", 0.5),
        ("buffered close rps / ssh -R close rps", ratio(b.get("close_rps"), h.get("close_rps")), ">=", 1.0),
        ("buffered keep-alive rps / ssh -R close rps", ratio(b.get("keepalive_rps"), h.get("close_rps")), ">=", 1.0),
        ("streamed SSE p99, ms", s.get("sse_p99_ms"), "<=", 2.0),
        ("failed requests, all set-ups", sum(x.get("keepalive_failed", 0) + x.get("close_failed", 0)
                                             for x in (s, b, d, h)), "<=", 0),
    ]
    for kind in ("streamed", "buffered"):
        on = r.get(kind + "+inspect")
        if on is None:
            continue
        off = r.get(kind, {})
        for mode in ("keepalive", "close"):
            rows.append((f"{kind} {mode} rps with the inspector capturing / without",
                         ratio(on.get(f"{mode}_rps"), off.get(f"{mode}_rps")), ">=", 0.9))
    out = []
    for label, value, op, want in rows:
        met = None if value is None else (value >= want if op == ">=" else value <= want)
        out.append({"goal": f"{label} {op} {want}", "value": value, "met": met})
    return out


def print_report(results, setups):
    keys = ("keepalive_rps", "keepalive_p50_ms", "keepalive_p99_ms", "keepalive_failed",
            "keepalive_client_cpu_us_per_request", "close_rps", "close_p50_ms", "close_p99_ms", "close_failed",
            "close_client_cpu_us_per_request", "sse_p50_ms", "sse_p99_ms", "client_rss_kib_per_stream")
    print("| figure | " + " | ".join(setups) + " |")
    print("|---|" + "---|" * len(setups))
    for k in keys:
        cells = []
        for s in setups:
            v = results.get(s, {}).get(k)
            cells.append("" if v is None else (f"{v:.3f}" if isinstance(v, float) else str(v)))
        print(f"| {k} | " + " | ".join(cells) + " |")
    repeat = results["run"].get("repeat", 1)
    if repeat > 1:
        print(f"\nEach figure above is the median of {repeat} runs, made in rounds. Lowest – highest:\n")
        print("| figure | " + " | ".join(setups) + " |")
        print("|---|" + "---|" * len(setups))
        for k in keys:
            cells = []
            for s in setups:
                v = results.get(s, {}).get(f"{k}_rounds")
                cells.append(f"{min(v):.3f} – {max(v):.3f}" if v else "")
            print(f"| {k} | " + " | ".join(cells) + " |")
    for s in setups:
        if "error" in results.get(s, {}):
            print(f"\n{s}: {results[s]['error']}")
    print("\n| goal | value | met |\n|---|---|---|")
    for g in results["goals"]:
        v = g["value"]
        print(f"| {g['goal']} | {'' if v is None else round(v, 3)} | {g['met']} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--setups", default=",".join(SETUPS), help="comma-separated subset of " + ",".join(SETUPS))
    parser.add_argument("--repeat", type=int, default=1,
                        help="run every set-up this many times, in rounds, and report medians with their ranges")
    parser.add_argument("--build", action="append", default=[], metavar="NAME=DIR",
                        help="the tunnel set-ups once more, as streamed@NAME and buffered@NAME, with the client and "
                             "devserver of build tree DIR (another commit's build-rel/); may be given more than once")
    parser.add_argument("--inspect", action="store_true",
                        help="the tunnel set-ups once more with the inspector capturing, as streamed+inspect and "
                             "buffered+inspect")
    args = parser.parse_args()
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    setups = [s for s in args.setups.split(",") if s]
    if args.inspect:
        STARTERS.update(INSPECT_STARTERS)
        for kind in ("streamed", "buffered"):
            if kind in setups:
                setups.insert(setups.index(kind) + 1, kind + "+inspect")
    for item in args.build:
        name, sep, bindir = item.partition("=")
        if not sep or not name or not Path(bindir, "velmora-client").is_file():
            parser.error(f"--build {item}: expected NAME=DIR with DIR/velmora-client")
        for kind in ("streamed", "buffered"):
            STARTERS[f"{kind}@{name}"] = functools.partial(start_tunnel, buffered=kind == "buffered",
                                                           bindir=Path(bindir).resolve())
            setups.append(f"{kind}@{name}")
    for s in setups:
        if s not in STARTERS:
            parser.error(f"unknown set-up {s}")
    privsep = rb.ensure_privsep_dir()
    results = {}
    started = time.monotonic()
    try:
        with tempfile.TemporaryDirectory(prefix="velmora-http-bench-") as tmp:
            work = Path(tmp)
            # Rounds, so that a slow spell of the machine falls on every set-up alike.
            runs = {s: [] for s in setups}
            for round_no in range(args.repeat):
                for s in setups:
                    rb.log(f"== {s}" + (f" (round {round_no + 1}/{args.repeat})" if args.repeat > 1 else ""))
                    runs[s].append(run_setup(s, work / "logs" / f"round{round_no + 1}", work))
            results = {s: rb.combine_runs(figs) for s, figs in runs.items()}
    finally:
        if privsep:
            privsep.rmdir()
    results["goals"] = goals(results)
    results["run"] = {"seconds": round(time.monotonic() - started, 1), "wrk": {
        "threads": WRK_THREADS, "connections": WRK_CONNS, "seconds": WRK_SECONDS},
        "sse": {"events": SSE_EVENTS, "gap_ms": SSE_GAP_MS}, "ws_streams": WS_STREAMS,
        "repeat": args.repeat, "builds": args.build}
    print_report(results, setups)
    rb.RESULTS.parent.mkdir(parents=True, exist_ok=True)
    try:
        merged = json.loads(rb.RESULTS.read_text())
    except (OSError, ValueError):
        merged = {}
    merged["http"] = results
    rb.RESULTS.write_text(json.dumps(merged, indent=2) + "\n")


if __name__ == "__main__":
    main()
