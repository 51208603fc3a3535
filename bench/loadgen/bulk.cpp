/*
 * Times one bulk transfer on a single-threaded io_context. transfer connects, sends a header with
 * the direction and byte count, and hands the socket to sendAll or receiveAll. Those report
 * progress to the StallWatch and return an error text, empty on success. bulk runs the coroutine
 * to its end and turns the Outcome into JSON and an exit status.
 */
#include "bulk.hpp"
#include "async/tuple_token.hpp"

#include "dial.hpp"
#include "json_text.hpp"
#include "stall_watch.hpp"
#include "wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace loadgen {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using async::kTok;

constexpr auto kConnectTimeout = std::chrono::seconds(10);
// A relay that moves nothing for this long has failed the run.
constexpr auto kStallLimit = std::chrono::seconds(20);

struct Outcome {
  std::string error;  // empty on success
  double seconds = 0;
};

// A stall takes precedence over ec, whose message would not name the cause. The text spells out
// kStallLimit by hand, so change the two together.
std::string failure(const char* what, boost::system::error_code ec, const StallWatch& watch) {
  return std::string(what) + ": " + (watch.stalled() ? std::string("no progress for 20 s") : ec.message());
}

asio::awaitable<std::string> sendAll(tcp::socket& s, std::uint64_t left, StallWatch& watch) {
  const auto block = payloadBlock();
  while (left > 0) {
    // The last chunk shrinks to what is left, so exactly the number of bytes announced in the
    // header goes out.
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), left));
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(block.data(), chunk), kTok);
    if (ec) co_return failure("send", ec, watch);
    watch.moved();
    left -= n;
  }
  // A finished write only means the kernel took the bytes. Waiting for the far end's byte keeps
  // the clock running until they have arrived.
  char ack = 0;
  auto [ec, n] = co_await s.async_read_some(asio::buffer(&ack, 1), kTok);
  if (ec) co_return failure("wait for acknowledgement", ec, watch);
  if (ack != kUploadDone) co_return std::string("wrong acknowledgement byte");
  co_return std::string();
}

asio::awaitable<std::string> receiveAll(tcp::socket& s, std::uint64_t left, StallWatch& watch) {
  std::vector<unsigned char> buf(kBlockSize);
  while (left > 0) {
    // Capping the read at `left` keeps the subtraction below from wrapping. A peer that closes
    // early surfaces as an end-of-file error.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), left)), kTok);
    if (ec) co_return failure("receive", ec, watch);
    watch.moved();
    left -= n;
  }
  co_return std::string();
}

asio::awaitable<Outcome> transfer(std::uint16_t port, bool up, std::uint64_t bytes) {
  auto [ec, s] = co_await dial(port, kConnectTimeout);
  if (ec) co_return Outcome{"connect: " + ec.message()};
  StallWatch watch(s, kStallLimit);
  // The clock starts after the connect, so the result covers the header and payload but not the
  // dial.
  const auto start = Clock::now();
  const Header header = makeHeader(up ? kUpload : kDownload, bytes);
  auto [hec, n] = co_await asio::async_write(s, asio::buffer(header), kTok);
  if (hec) co_return Outcome{failure("send header", hec, watch)};
  // Not `up ? co_await .. : co_await ..`: GCC 12 miscompiles co_await inside a conditional.
  std::string error;
  if (up) {
    error = co_await sendAll(s, bytes, watch);
  } else {
    error = co_await receiveAll(s, bytes, watch);
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  co_return Outcome{std::move(error), took.count()};
}

}  // namespace

int bulk(std::uint16_t port, bool up, std::uint64_t bytes) {
  asio::io_context io(1);
  auto done = asio::co_spawn(io, transfer(port, up, bytes), asio::use_future);
  io.run();
  const Outcome r = done.get();
  if (!r.error.empty()) {
    std::printf("{\"error\":%s}\n", jsonQuote(r.error).c_str());
    return 1;
  }
  // 500,000,000 bytes in 2 s give 250. A zero duration reports 0 instead of dividing by it.
  const double mbps = r.seconds > 0 ? static_cast<double>(bytes) / r.seconds / 1e6 : 0;
  std::printf("{\"dir\":\"%s\",\"bytes\":%llu,\"seconds\":%.6f,\"mbps\":%.3f}\n", up ? "up" : "down",
              static_cast<unsigned long long>(bytes), r.seconds, mbps);
  return 0;
}

}  // namespace loadgen
