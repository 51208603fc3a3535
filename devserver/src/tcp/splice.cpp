#include "tcp/splice.hpp"

#include "async/copy_stream.hpp"
#include "async/splice.hpp"

#include <unistd.h>

namespace devserver {

namespace asio = boost::asio;

namespace {

// Larger than the client's blocks: fewer system calls per byte on the
// server's side of every forwarded connection.
constexpr std::size_t kSpliceBlockSize = 64 * 1024;

// Only the first read needs looking at; the hot loop stays copyStream's.
// A coroutine of its own, so its buffer is freed before the copy starts
// instead of staying in the frame for the life of the connection. Returns
// what ended the direction, or success when the copy should go on.
asio::awaitable<boost::system::error_code> forwardFirstReadWithoutLineFeed(async::StreamConn& dst,
                                                                          async::StreamConn& src) {
  char first[4096];
  const auto r = co_await src.readSome(asio::buffer(first));
  const std::size_t skip = r.bytes > 0 && first[0] == '\n' ? 1 : 0;
  if (r.bytes > skip) {
    const auto w = co_await dst.writeAll(asio::buffer(first + skip, r.bytes - skip));
    if (w.ec) co_return w.ec;
  }
  co_return r.ec;
}

}  // namespace

asio::awaitable<void> spliceOneWay(async::SplicePtr pair, async::Splice::Way way, bool dropLineFeed) {
  if (dropLineFeed) {
    const auto ec = co_await forwardFirstReadWithoutLineFeed(*pair->destination(way), *pair->source(way));
    if (ec) {
      co_await pair->ended(way, ec);
      co_return;
    }
  }
  co_await async::spliceCopy(std::move(pair), way, nullptr, kSpliceBlockSize);
}

asio::awaitable<void> splice(StatePtr st, async::StreamConnPtr a, async::StreamConnPtr b, bool dropLineFeedFromB) {
  // Two tasks rather than one parallel group of two: the group's frames
  // would stay for the whole life of an idle pair.
  auto pair = async::Splice::create(std::move(a), std::move(b));
  st->tasks.spawn(pair->source(async::Splice::Way::aToB)->executor(),
            [pair] { return spliceOneWay(pair, async::Splice::Way::aToB); });
  co_await spliceOneWay(std::move(pair), async::Splice::Way::bToA, dropLineFeedFromB);
}

asio::ip::tcp::socket rehome(asio::ip::tcp::socket sock, const asio::any_io_executor& ex,
                             boost::system::error_code& ec) {
  asio::ip::tcp::socket out(ex);
  const auto ep = sock.local_endpoint(ec);
  if (ec) return out;
  const auto fd = sock.release(ec);
  if (ec) return out;
  out.assign(ep.protocol(), fd, ec);
  if (ec) ::close(fd);
  return out;
}

}  // namespace devserver
