// velmora-loadgen: the benchmark's load generator and the local service it
// talks to through each relay under test. Loopback only.
#include "bulk.hpp"
#include "concurrent.hpp"
#include "first_byte.hpp"
#include "flags.hpp"
#include "http_clients.hpp"
#include "http_origin.hpp"
#include "serve.hpp"
#include "udp_load.hpp"
#include "udp_pace.hpp"
#include "udp_serve.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: velmora-loadgen serve [-port 0]\n"
    "       velmora-loadgen bulk -port P -dir up|down -bytes N\n"
    "       velmora-loadgen firstbyte -port P [-count 1000]\n"
    "       velmora-loadgen concurrent -port P [-conns 1000] [-batch 64] [-seconds 10] [-size 32] [-hold 0|1]\n"
    "       velmora-loadgen udpserve [-port 0]\n"
    "       velmora-loadgen udpmax -port P [-size 64] [-seconds 1]\n"
    "       velmora-loadgen udprate -port P -rate R [-size 64] [-seconds 5]\n"
    "       velmora-loadgen http-origin [-port 0]\n"
    "       velmora-loadgen sse -port P -host H [-count 1000] [-gap 5]\n"
    "       velmora-loadgen ws-hold -port P -host H [-count 64]\n";

// Returns the exit status for bad arguments, so main can return the call's result directly.
int usage(const std::string& why) {
  std::fprintf(stderr, "%s\n%s", why.c_str(), kUsage);
  return 2;
}

// Every connection held open at once costs a descriptor here and in the service.
void raiseDescriptorLimit() {
  rlimit lim{};
  // A process may lift its soft limit up to the hard one without privileges. If either call fails,
  // the run goes on with the limit it has.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("missing subcommand");
  const std::string cmd = argv[1];
  loadgen::Flags flags;
  std::vector<std::string> known;
  // The list chosen here is what the parser is given as the subcommand's flags. An unknown
  // subcommand ends here, so the dispatch further down can rely on the name being one of these.
  if (cmd == "serve") {
    known = {"port"};
  } else if (cmd == "bulk") {
    known = {"port", "dir", "bytes"};
  } else if (cmd == "firstbyte") {
    known = {"port", "count"};
  } else if (cmd == "udpserve") {
    known = {"port"};
  } else if (cmd == "udpmax" || cmd == "udprate") {
    known = {"port", "size", "seconds", "rate"};
  } else if (cmd == "http-origin") {
    known = {"port"};
  } else if (cmd == "sse") {
    known = {"port", "host", "count", "gap"};
  } else if (cmd == "ws-hold") {
    known = {"port", "host", "count"};
  } else if (cmd == "concurrent") {
    known = {"port", "conns", "batch", "seconds", "size", "hold"};
  } else {
    return usage("unknown subcommand: " + cmd);
  }
  // Skips the program name and the subcommand.
  if (auto err = flags.parse(argc - 2, argv + 2, known)) return usage(*err);

  // Yields a plain value, so a bad one ends the process here instead of being passed back. The
  // fallback goes through the same upper bound, and the narrowing casts below rely on that bound.
  const auto number = [&](const char* name, std::uint64_t fallback, std::uint64_t max) {
    auto v = flags.number(name, fallback);
    if (!v || *v > max) {
      usage(std::string("bad value for -") + name);
      std::exit(2);
    }
    return *v;
  };
  // The bound makes the cast exact: 70000 is refused rather than wrapped to 4464.
  const auto port = static_cast<std::uint16_t>(number("port", 0, std::numeric_limits<std::uint16_t>::max()));
  // Comes before the dispatch because the limit has to be up before any subcommand opens its
  // connections.
  raiseDescriptorLimit();

  if (cmd == "serve") return loadgen::serve(port);
  if (cmd == "udpserve") return loadgen::udpServe(port);
  if (cmd == "http-origin") return loadgen::httpOrigin(port);
  // The three services above have already returned: to them 0 means a free port, while a client
  // needs a real one to connect to.
  if (port == 0) return usage("-port is required");
  if (cmd == "udpmax" || cmd == "udprate") {
    loadgen::UDPLoadOptions u;
    u.port = port;
    u.size = number("size", 64, 65000);
    // The run's stamps take the first 20 bytes of each datagram; a smaller size would let them
    // spill into the next one in the batch.
    if (u.size < loadgen::kMinPacedSize) return usage("-size must be at least 20");
    u.seconds = static_cast<double>(number("seconds", cmd == "udpmax" ? 1 : 5, 600));
    u.rate = static_cast<double>(number("rate", 0, 10'000'000));
    if (cmd == "udpmax") return loadgen::udpMaxRate(u);
    // Zero stands for a flag that was not given. The search has returned by now, since it picks
    // its own rates.
    if (u.rate == 0) return usage("-rate is required");
    return loadgen::udpFixedRate(u);
  }
  if (cmd == "sse") {
    return loadgen::sseLatency(port, flags.text("host", "localhost"), number("count", 1000, 1000000),
                               number("gap", 5, 60000));
  }
  if (cmd == "ws-hold") return loadgen::holdWebSockets(port, flags.text("host", "localhost"), number("count", 64, 10000));
  if (cmd == "bulk") {
    const std::string dir = flags.text("dir", "");
    if (dir != "up" && dir != "down") return usage("-dir must be up or down");
    // Defaults to 1 GiB and allows up to 1 TiB. The cap is shifted as a 64-bit value because 1 <<
    // 40 does not fit an int.
    return loadgen::bulk(port, dir == "up", number("bytes", 1 << 30, std::uint64_t{1} << 40));
  }
  if (cmd == "firstbyte") return loadgen::firstByte(port, number("count", 1000, 1000000));
  // Only the concurrent subcommand is left here. Flags not given keep the defaults of the options
  // struct, except hold, which falls back to 0.
  loadgen::ConcurrentOptions o;
  o.port = port;
  o.conns = number("conns", o.conns, 100000);
  o.batch = number("batch", o.batch, 100000);
  o.seconds = number("seconds", o.seconds, 3600);
  o.size = number("size", o.size, 1 << 20);
  o.hold = number("hold", 0, 1) == 1;
  return loadgen::concurrent(o);
}
