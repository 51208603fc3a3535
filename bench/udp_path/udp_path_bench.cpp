// Allocations and CPU time the client spends per datagram on a working UDP tunnel, in each
// of the server's channel modes: the development server, the client and a
// local echo service on loopback, and a remote peer whose datagram crosses
// the client twice (server to local service, and the answer back). Only the
// client's UDP loop counts (the loop that runs the channel and its
// sessions); the server, the echo service and the peer run on threads of
// their own. The ping and the keep-alive are set far apart: they are not
// per datagram.
//
//   build/bench/udp_path_bench --benchmark_counters_tabular=true
#include "../counting_new.hpp"

#include "client_rig.hpp"
#include "control/supervisor.hpp"
#include "core/server.hpp"
#include "local_udp_service.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using devserver::UDPMode;

// The server, the client registered with it, and the local service.
class tunnelRig {
 public:
  explicit tunnelRig(UDPMode mode) {
    devserver::Options o;
    o.listen = "127.0.0.1:0";
    o.threads = 1;
    o.udpMode = mode;
    o.log = [](std::string_view) {};
    server = std::make_unique<devserver::Server>(o);
    auto started = server->start();
    if (!started) throw std::runtime_error(started.error().text());
    auto& cfg = rig.c.cfg;
    cfg.serverAddr = started->address;
    cfg.certFingerprint = started->pin;
    cfg.protocol = "udp";
    cfg.clientID = "client-bench";
    cfg.localAddr = echo.address();
    cfg.limits.udp.ping = 1h;
    cfg.limits.udp.pingSilence = 2h;
    cfg.limits.udp.keepalive = 1h;
    cfg.limits.udp.liveness = 2h;
    supervisor = asio::co_spawn(rig.control(), velmora::supervise(rig.c), asio::use_future);
    auto line = rig.waitForPrefix(testsupport::kRegistered, 10s);
    if (!line) throw std::runtime_error("the client did not register");
    publicPort = static_cast<std::uint16_t>(std::stoi(line->substr(testsupport::kRegistered.size())));
  }
  ~tunnelRig() {
    rig.c.exitFlag.store(1);
    server->stop();
    supervisor.wait_for(10s);
  }

  // The loop of the client's UDP channel.
  asio::any_io_executor udpLoop() {
    return rig.c.session.load()->service->executor();
  }

  testsupport::ClientRig rig;
  testsupport::LocalUDPService echo;
  std::unique_ptr<devserver::Server> server;
  std::future<async::Error> supervisor;
  std::uint16_t publicPort = 0;
};

// Turns counting on or off on the loop's thread; gives that thread's CPU
// time so far, in nanoseconds.
std::int64_t countOn(asio::any_io_executor ex, bool on) {
  std::promise<std::int64_t> done;
  asio::post(ex, [&] {
    benchalloc::countHere = on;
    timespec cpu{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    done.set_value(std::int64_t{cpu.tv_sec} * 1'000'000'000 + cpu.tv_nsec);
  });
  return done.get_future().get();
}

// Arg: 0 public, 1 legacy sealed, 2 legacy clear.
void BM_ClientUDPRoundTrip(benchmark::State& state) {
  const UDPMode modes[] = {UDPMode::publicFrames, UDPMode::legacySealed, UDPMode::legacyClear};
  tunnelRig t(modes[state.range(0)]);
  asio::io_context ioc;
  udp::socket peer(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  peer.connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), t.publicPort));
  timeval limit{0, 200'000};
  ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string payload(1000, 'x');
  std::string got(65535, '\0');
  auto roundTrip = [&] {
    for (int tries = 0; tries < 50; ++tries) {
      ::send(peer.native_handle(), payload.data(), payload.size(), 0);
      if (::recv(peer.native_handle(), got.data(), got.size(), 0) == static_cast<ssize_t>(payload.size())) return true;
    }
    return false;
  };
  // Opens the session and fills every cache on the way.
  for (int i = 0; i < 2000; ++i) {
    if (!roundTrip()) {
      state.SkipWithError("no echo through the tunnel");
      return;
    }
  }
  const auto ex = t.udpLoop();
  const auto cpuBefore = countOn(ex, true);
  const auto before = benchalloc::counted.load();
  for (auto _ : state) {
    if (!roundTrip()) {
      state.SkipWithError("a datagram was lost");
      break;
    }
  }
  const auto n = benchalloc::counted.load() - before;
  const auto cpuUsed = countOn(ex, false) - cpuBefore;
  const double trips = static_cast<double>(state.iterations());
  // The client's own work per datagram: its UDP loop's thread, whatever the
  // peer and the server cost.
  state.counters["client_cpu_ns_per_datagram"] = benchmark::Counter(static_cast<double>(cpuUsed) / (2 * trips));
  state.counters["allocs_per_datagram"] = benchmark::Counter(static_cast<double>(n) / (2 * trips));
  state.counters["allocs_per_round_trip"] = benchmark::Counter(static_cast<double>(n) / trips);
  // 1 when OpenSSL's own allocations are in the count too.
  state.counters["openssl_counted"] = benchalloc::opensslCounted ? 1 : 0;
  state.SetItemsProcessed(static_cast<std::int64_t>(2 * state.iterations()));
}
BENCHMARK(BM_ClientUDPRoundTrip)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Iterations(20000)->UseRealTime();

}  // namespace
