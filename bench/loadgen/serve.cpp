#include "serve.hpp"
#include "async/tuple_token.hpp"

#include "stall_watch.hpp"
#include "wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <vector>

namespace loadgen {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using async::kTok;

// Only the benchmark talks to this service, but a runaway peer (or a relay
// that leaks connections) must not take the machine with it.
constexpr std::size_t kMaxConnections = 4096;
constexpr std::uint64_t kMaxLength = std::uint64_t{64} << 30;
// Longer than any pause of the benchmark: a connection opened early in the
// many-connections run idles until the slowest relay has opened the rest.
constexpr auto kIdleLimit = std::chrono::minutes(10);

// Gives back a session's place in the live count however the session ends.
struct Release {
  explicit Release(std::size_t& n) : n(n) {}
  ~Release() { --n; }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  std::size_t& n;
};

// Reads until the peer closes, so the peer (not us) ends up holding the
// connection's TIME_WAIT, as it would with a real service.
asio::awaitable<void> drain(tcp::socket& s, std::vector<unsigned char>& buf, StallWatch& watch) {
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTok);
    if (ec) co_return;
    watch.moved();
  }
}

asio::awaitable<void> receive(tcp::socket& s, std::vector<unsigned char>& buf, std::uint64_t left,
                              StallWatch& watch) {
  while (left > 0) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), left)), kTok);
    if (ec) co_return;
    watch.moved();
    left -= n;
  }
  const char ack = kUploadDone;
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(&ack, 1), kTok);
  if (!ec) co_await drain(s, buf, watch);
}

asio::awaitable<void> send(tcp::socket& s, std::vector<unsigned char>& buf, std::uint64_t left, StallWatch& watch) {
  const auto block = payloadBlock();
  while (left > 0) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), left));
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(block.data(), chunk), kTok);
    if (ec) co_return;
    watch.moved();
    left -= n;
  }
  co_await drain(s, buf, watch);
}

asio::awaitable<void> echo(tcp::socket& s, std::vector<unsigned char>& buf, std::size_t have, StallWatch& watch) {
  for (;;) {
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), have), kTok);
    if (wec) co_return;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTok);
    if (ec) co_return;
    watch.moved();
    have = n;
  }
}

asio::awaitable<void> session(tcp::socket s, std::size_t& live) {
  Release counted(live);
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  StallWatch watch(s, kIdleLimit);
  std::vector<unsigned char> buf(kBlockSize);

  auto [ec, have] = co_await s.async_read_some(asio::buffer(buf), kTok);
  if (ec) co_return;
  watch.moved();
  const char command = static_cast<char>(buf[0]);
  if (command != kUpload && command != kDownload) co_return co_await echo(s, buf, have, watch);

  if (have < kHeaderSize) {
    auto [hec, n] = co_await asio::async_read(s, asio::buffer(buf.data() + have, kHeaderSize - have), kTok);
    if (hec) co_return;
    have += n;
  }
  const std::uint64_t length = readLength(std::span<const unsigned char, 8>(buf.data() + 1, 8));
  if (length > kMaxLength) co_return;
  if (command == kDownload) co_return co_await send(s, buf, length, watch);
  // Upload bytes may have come in the same read as the header.
  const std::uint64_t early = std::min<std::uint64_t>(have - kHeaderSize, length);
  co_await receive(s, buf, length - early, watch);
}

// `live` is counted here, not when a session starts, so a burst of accepts
// cannot overshoot the limit before the sessions run.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::size_t& live) {
  auto ex = acceptor.get_executor();
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kTok);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, most likely: retrying at once would only spin.
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTok);
      continue;
    }
    if (live >= kMaxConnections) continue;  // `s` closes here
    ++live;
    asio::co_spawn(ex, session(std::move(s), live), asio::detached);
  }
}

}  // namespace

int serve(std::uint16_t port) {
  try {
    // Outlives the io_context, whose destruction ends the suspended sessions.
    std::size_t live = 0;
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&](boost::system::error_code, int) { io.stop(); });
    asio::co_spawn(io, acceptLoop(acceptor, live), asio::detached);
    io.run();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "serve: %s\n", e.what());
    return 1;
  }
}

}  // namespace loadgen
