#include "concurrent.hpp"
#include "async/tuple_token.hpp"

#include "dial.hpp"
#include "json_text.hpp"
#include "latency.hpp"

#include "async/socket_conn.hpp"
#include "async/worker_counter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace loadgen {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using async::kTok;

// Opening is where a relay does its per-connection work (a fork, a TLS
// handshake, a dial of the service), 64 connections at a time on a shared
// machine: slow is a figure (the time to open them all), only stuck is a failure.
constexpr auto kOpenTimeout = std::chrono::seconds(30);
constexpr auto kEchoTimeout = std::chrono::seconds(5);

// Everything runs on one thread: no locks.
struct Tally {
  std::vector<double> rttMs;
  std::uint64_t opened = 0;
  std::uint64_t connectFailures = 0;
  std::uint64_t echoErrors = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t mismatches = 0;
  std::string firstError;
  double openSeconds = 0;

  std::uint64_t failures() const { return connectFailures + echoErrors + timeouts + mismatches; }
  void fail(std::uint64_t& kind, const std::string& what) {
    if (failures() == 0) firstError = what;
    ++kind;
  }
};

// Lower-case letters only, so the service never takes the first byte for a
// bulk command. The first bytes spell the connection and the round in base
// 26, so bytes that cross connections or arrive a round late show up as a
// mismatch (with 8 bytes or more; rounds are capped below 4096).
std::vector<unsigned char> payload(std::size_t size, std::uint64_t conn, std::uint64_t round) {
  std::vector<unsigned char> p(size);
  std::uint64_t tag = conn * 4096 + round;
  for (std::size_t k = 0; k < size; ++k) {
    p[k] = static_cast<unsigned char>('a' + (k < 8 ? tag % 26 : k % 26));
    if (k < 8) tag /= 26;
  }
  return p;
}

// One echo under a deadline; false (and counted) on any failure.
asio::awaitable<bool> echoOnce(async::TcpConn& conn, const std::vector<unsigned char>& out, Clock::duration timeout,
                              Tally& t) {
  conn.setDeadline(Clock::now() + timeout);
  auto w = co_await conn.writeAll(asio::buffer(out));
  std::vector<unsigned char> in(out.size());
  std::size_t have = 0;
  boost::system::error_code ec = w.ec;
  while (!ec && have < in.size()) {
    auto r = co_await conn.readSome(asio::buffer(in.data() + have, in.size() - have));
    ec = r.ec;
    have += r.bytes;
  }
  conn.setDeadline(async::kNoDeadline);
  if (ec == asio::error::timed_out) {
    t.fail(t.timeouts, "echo: " + ec.message());
  } else if (ec) {
    t.fail(t.echoErrors, "echo: " + ec.message());
  } else if (in != out) {
    t.fail(t.mismatches, "echo: wrong bytes");
  }
  co_return !ec && in == out;
}

asio::awaitable<void> openOne(std::uint16_t port, std::uint64_t i, std::size_t size,
                              std::vector<std::shared_ptr<async::TcpConn>>& conns, Tally& t, async::WorkerGuard) {
  const auto deadline = Clock::now() + kOpenTimeout;
  auto [ec, s] = co_await dial(port, kOpenTimeout);
  if (ec) {
    t.fail(t.connectFailures, "connect: " + ec.message());
    co_return;
  }
  auto conn = async::TcpConn::create(std::move(s));
  // The first echo proves the whole path is up, so the relay's memory is
  // read with every connection fully set up behind it.
  const bool ok = co_await echoOnce(*conn, payload(size, i, 0), deadline - Clock::now(), t);
  if (!ok) {
    conn->close();
    co_return;
  }
  ++t.opened;
  conns[i] = std::move(conn);
}

asio::awaitable<void> echoRounds(std::shared_ptr<async::TcpConn> conn, std::uint64_t i, Clock::time_point first,
                                 ConcurrentOptions o, Tally& t, async::WorkerGuard) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (std::uint64_t round = 1; round <= o.seconds; ++round) {
    tick.expires_at(first + std::chrono::seconds(round - 1));
    co_await tick.async_wait(kTok);
    const auto out = payload(o.size, i, round);
    const auto start = Clock::now();
    const bool ok = co_await echoOnce(*conn, out, kEchoTimeout, t);
    if (!ok) break;
    t.rttMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  conn->close();
}

asio::awaitable<void> waitForInputLine() {
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  in.assign(::dup(STDIN_FILENO), ec);
  if (ec) co_return;  // not something to wait on (a terminal's or a file's input can be): go on
  std::string line;
  co_await asio::async_read_until(in, asio::dynamic_buffer(line), '\n', kTok);
}

asio::awaitable<Tally> run(ConcurrentOptions o) {
  auto ex = co_await asio::this_coro::executor;
  Tally t;
  std::vector<std::shared_ptr<async::TcpConn>> conns(o.conns);

  const auto openStart = Clock::now();
  for (std::uint64_t start = 0; start < o.conns; start += o.batch) {
    async::WorkerCounter batch;
    for (std::uint64_t i = start; i < std::min(o.conns, start + o.batch); ++i) {
      batch.add();
      asio::co_spawn(ex, openOne(o.port, i, o.size, conns, t, async::WorkerGuard(batch)), asio::detached);
    }
    co_await batch.wait(kTok);
  }
  t.openSeconds = std::chrono::duration<double>(Clock::now() - openStart).count();
  std::printf("open\n");
  std::fflush(stdout);
  if (o.hold) co_await waitForInputLine();

  // Spread over the first second so the rounds do not all land at once.
  async::WorkerCounter rounds;
  const auto first = Clock::now() + std::chrono::milliseconds(10);
  for (std::uint64_t i = 0; i < o.conns; ++i) {
    if (!conns[i]) continue;
    const auto offset = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000) * i / o.conns);
    rounds.add();
    asio::co_spawn(ex, echoRounds(conns[i], i, first + offset, o, t, async::WorkerGuard(rounds)), asio::detached);
  }
  co_await rounds.wait(kTok);
  co_return t;
}

}  // namespace

int concurrent(const ConcurrentOptions& opts) {
  ConcurrentOptions o = opts;
  o.batch = std::max<std::uint64_t>(o.batch, 1);
  o.size = std::max<std::uint64_t>(o.size, 1);
  asio::io_context io(1);
  auto done = asio::co_spawn(io, run(o), asio::use_future);
  io.run();
  const Tally t = done.get();
  std::printf(
      "{\"conns\":%llu,\"opened\":%llu,\"open_seconds\":%.3f,\"echoes\":%zu,\"failures\":%llu,"
      "\"connect_failures\":%llu,\"echo_errors\":%llu,\"timeouts\":%llu,\"mismatches\":%llu,%s,"
      "\"first_error\":%s}\n",
      static_cast<unsigned long long>(o.conns), static_cast<unsigned long long>(t.opened), t.openSeconds,
      t.rttMs.size(), static_cast<unsigned long long>(t.failures()),
      static_cast<unsigned long long>(t.connectFailures), static_cast<unsigned long long>(t.echoErrors),
      static_cast<unsigned long long>(t.timeouts), static_cast<unsigned long long>(t.mismatches),
      jsonFields(summarize(t.rttMs), "rtt_").c_str(), jsonQuote(t.firstError).c_str());
  return 0;
}

}  // namespace loadgen
