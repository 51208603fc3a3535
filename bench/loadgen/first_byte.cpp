/*
 * Measures fresh connections strictly one after another, so no attempt competes with another for
 * the thread. once makes a single attempt and returns an error text; run turns that into a latency
 * sample or a counted failure. firstByte drives the coroutine and prints the tally.
 */
#include "first_byte.hpp"

#include "dial.hpp"
#include "json_text.hpp"
#include "latency.hpp"

#include "async/socket_conn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace loadgen {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = std::chrono::seconds(5);

struct FirstByteTally {
  std::vector<double> ms;
  std::uint64_t failures = 0;
  std::string firstError;

  void fail(const std::string& what) {
    // The old count is tested before it grows, so only the first failure's text is kept.
    if (failures++ == 0) firstError = what;
  }
};

// Returns an error text, empty on success.
asio::awaitable<std::string> once(std::uint16_t port) {
  auto [ec, s] = co_await dial(port, kTimeout);
  if (ec) co_return "connect: " + ec.message();
  auto conn = async::TcpConn::create(std::move(s));
  // One deadline covers both the send and the echo. It starts after the dial, which has its own 5
  // s, so an attempt can take about 10 s.
  conn->setDeadline(Clock::now() + kTimeout);
  char byte = 'x';
  auto w = co_await conn->writeAll(asio::buffer(&byte, 1));
  if (w.ec) co_return "send: " + w.ec.message();
  // Cleared so that the check below cannot pass on the 'x' left over from sending.
  byte = 0;
  auto r = co_await conn->readSome(asio::buffer(&byte, 1));
  conn->close();
  if (r.ec) co_return "receive: " + r.ec.message();
  if (byte != 'x') co_return std::string("wrong byte echoed");
  co_return std::string();
}

asio::awaitable<FirstByteTally> run(std::uint16_t port, std::uint64_t count) {
  FirstByteTally t;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const std::string error = co_await once(port);
    // The sample spans connect, echo and close; failed attempts add none, so the percentiles
    // describe successes only.
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    if (error.empty()) {
      t.ms.push_back(took.count());
    } else {
      t.fail(error);
    }
  }
  co_return t;
}

}  // namespace

int firstByte(std::uint16_t port, std::uint64_t count) {
  asio::io_context io(1);
  auto done = asio::co_spawn(io, run(port, count), asio::use_future);
  io.run();
  const FirstByteTally t = done.get();
  std::printf("{\"count\":%llu,\"failures\":%llu,%s,\"first_error\":%s}\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(t.failures), jsonFields(summarize(t.ms)).c_str(),
              jsonQuote(t.firstError).c_str());
  return 0;
}

}  // namespace loadgen
