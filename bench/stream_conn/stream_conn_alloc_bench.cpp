// Allocations per read or write of a connection, over TCP and TLS, with
// several connections taking turns on one loop as a busy tunnel's do. Each
// pair trades a small message back and forth (a request and its reply) with
// a read deadline set, as forwarding does. Only the loop's thread counts;
// the pairs are connected and warmed before counting starts.
//
//   build/bench/stream_conn_alloc_bench --benchmark_counters_tabular=true
#include "../counting_new.hpp"

#include "conn_pair.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kMessage = 200;

// One side's turn: write the message, then read the answer whole.
asio::awaitable<bool> trade(async::StreamConn& out, async::StreamConn& in, std::array<char, 4096>& buf) {
  out.setReadDeadline(async::Clock::now() + 60s);
  in.setReadDeadline(async::Clock::now() + 60s);
  if ((co_await out.writeAll(asio::buffer(buf.data(), kMessage))).ec) co_return false;
  for (std::size_t got = 0; got < kMessage;) {
    auto r = co_await in.readSome(asio::buffer(buf));
    if (r.ec) co_return false;
    got += r.bytes;
  }
  co_return true;
}

// Arg 0: TLS or not; arg 1: how many pairs share the loop.
void BM_StreamConnTrade(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const int pairs = static_cast<int>(state.range(1));
  asio::io_context ioc(1);
  std::vector<testsupport::ConnPair<async::StreamConn>> conns;
  for (int i = 0; i < pairs; ++i) {
    conns.push_back(testsupport::streamConnPair(ioc, tls));
    if (!conns.back().client) {
      state.SkipWithError("no connection");
      return;
    }
  }
  // Every pair runs `rounds` request-and-reply trades, all at once.
  auto runRounds = [&](int rounds) {
    int left = pairs;
    bool ok = true;
    for (auto& p : conns) {
      asio::co_spawn(
          ioc,
          [&, c = p.client, s = p.server]() -> asio::awaitable<void> {
            std::array<char, 4096> a{}, b{};
            for (int i = 0; i < rounds && ok; ++i) {
              ok = (co_await trade(*c, *s, a)) && (co_await trade(*s, *c, b));
            }
            --left;
          },
          asio::detached);
    }
    ioc.run();
    ioc.restart();
    return ok && left == 0;
  };
  if (!runRounds(200)) {
    state.SkipWithError("warm-up failed");
    return;
  }
  const int rounds = 500;
  std::uint64_t n = 0;
  std::int64_t ops = 0;
  for (auto _ : state) {
    benchalloc::countHere = true;
    const auto before = benchalloc::counted.load();
    const bool ok = runRounds(rounds);
    n += benchalloc::counted.load() - before;
    benchalloc::countHere = false;
    if (!ok) {
      state.SkipWithError("a trade failed");
      break;
    }
    // Each trade is one write and at least one read on each of two sides.
    ops += static_cast<std::int64_t>(pairs) * rounds * 2 * 2;
  }
  // The coroutines' own frames are counted too: one per pair per run.
  state.counters["allocs_per_op"] = benchmark::Counter(ops ? static_cast<double>(n) / ops : 0);
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
  state.counters["openssl_counted"] = benchalloc::opensslCounted ? 1 : 0;
}
BENCHMARK(BM_StreamConnTrade)
    ->ArgNames({"tls", "pairs"})
    ->ArgsProduct({{0, 1}, {1, 16}})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
