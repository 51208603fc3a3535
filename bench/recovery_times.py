#!/usr/bin/env python3
"""How fast a TCP tunnel comes back after its server goes away, at the client's own timings.

Run it through `bash scripts/bench.sh recovery`, which installs and builds the
release programs first. On 127.0.0.1 only: a fresh devserver (its certificate
and public port kept across its restarts, as a real server's are), a client
with the default timings, and an echo service. For each fault the devserver
is ended (SIGKILL: no goodbye on the wire) and started again after the given
outage; the figures are when the client noticed, and how long after the
server was back an echo went through the tunnel again. Every process started
here is ended by its pid.

The silent path (packets dropped without an answer) needs a private network
namespace and is measured by tests/netns/dead_path.sh.
"""
import argparse
import re
import signal
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_bench as rb  # noqa: E402

REGISTERED = re.compile(r"đăng ký thành công, public port (\d+)")
LOST = "control lỗi"
OUTAGES = (0, 5, 30)  # seconds the server stays away


def start_devserver(procs, bindir, state, listen, public):
    return procs.start("devserver", [bindir / "velmora-devserver", "-listen", f"127.0.0.1:{listen}",
                                     "-public-port", public, "-state", state])


def count(path, needle):
    return rb.read_text(path).count(needle)


def measure(procs, bindir, state, outage):
    """Returns the figures of one server outage of `outage` seconds."""
    listen, public = rb.free_port(), rb.free_port()
    service = rb.start_service(procs)
    dev = start_devserver(procs, bindir, state, listen, public)
    pin = rb.wait_until(lambda: re.search(r"^pin: ([0-9a-f]{64})$", rb.read_text(procs.logdir / "devserver.out"),
                                          re.M), 10, "the devserver's pin").group(1)
    client = procs.start("client", [bindir / "velmora-client", "-server", f"127.0.0.1:{listen}", "-cert-pin", pin,
                                    "-ui=false", "127.0.0.1", service])
    err = procs.logdir / "client.err"
    rb.wait_until(lambda: REGISTERED.search(rb.read_text(err)), 15, "the client's registration")
    rb.wait_until(lambda: rb.echo_probe(public), 10, "an echo through the tunnel")
    registrations = len(REGISTERED.findall(rb.read_text(err)))

    dev.send_signal(signal.SIGKILL)
    dev.wait()
    procs.running.remove(dev)
    killed = time.monotonic()
    noticed = rb.wait_until(lambda: count(err, LOST) and time.monotonic(), 30, "the client noticing")
    time.sleep(max(0.0, killed + outage - time.monotonic()))
    start_devserver(procs, bindir, state, listen, public)
    rb.wait_until(lambda: rb.listening(listen), 10, "the devserver listening again")
    back = time.monotonic()
    rb.wait_until(lambda: len(REGISTERED.findall(rb.read_text(err))) > registrations, 120,
                  "the client registering again")
    registered = time.monotonic()
    rb.wait_until(lambda: rb.echo_probe(public), 30, "an echo through the tunnel again")
    echoed = time.monotonic()
    procs.stop(client)
    return {"outage_s": outage, "noticed_s": round(noticed - killed, 2),
            "registered_after_back_s": round(registered - back, 2), "echo_after_back_s": round(echoed - back, 2),
            "same_public_port": REGISTERED.findall(rb.read_text(err))[-1] == str(public)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--outages", default=",".join(str(o) for o in OUTAGES),
                        help="comma-separated outages in seconds")
    parser.add_argument("--bindir", type=Path, default=rb.BIN, help="build tree of the programs")
    args = parser.parse_args()
    rows = []
    with tempfile.TemporaryDirectory(prefix="velmora-recovery-") as tmp:
        for outage in (int(o) for o in args.outages.split(",") if o):
            rb.log(f"== server away {outage} s")
            procs = rb.Processes(Path(tmp) / f"outage{outage}")
            try:
                rows.append(measure(procs, args.bindir, Path(tmp) / f"state{outage}", outage))
            except rb.BenchError as e:
                procs.print_tails()
                rows.append({"outage_s": outage, "error": str(e)})
            finally:
                procs.stop_all()
    print("| server away | client noticed after | registered again after it was back | echo through again after "
          "| same public port |")
    print("|---|---|---|---|---|")
    for r in rows:
        if "error" in r:
            print(f"| {r['outage_s']} s | {r['error']} | | | |")
            continue
        print(f"| {r['outage_s']} s | {r['noticed_s']} s | {r['registered_after_back_s']} s | "
              f"{r['echo_after_back_s']} s | {'yes' if r['same_public_port'] else 'no'} |")
    return 1 if any("error" in r for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
