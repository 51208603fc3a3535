#pragma once
// Two connections joined both ways. Each direction copies until its source
// ends; a clean end is passed on as the end of the other connection's
// sending side (TCP shutdown, or TLS close_notify and shutdown), so a peer
// that has finished sending still gets its answer. Both connections close
// once both directions are done, or at once when either direction fails: a
// read or write error, a reset. Nothing is closed while the other direction
// may still have bytes to read, so a close never resets away what is queued.
//
// Usage, with the two directions as tasks of their own:
//
//   auto pair = async::Splice::create(a, b);
//   spawn(ex, async::spliceCopy(pair, async::Splice::Way::bToA, &down));
//   co_await async::spliceCopy(pair, async::Splice::Way::aToB, &up);
//
// or both in one coroutine with async::splice(a, b, ...).
//
// Thread safety: both connections and both directions on one executor.
#include "async/copy_stream.hpp"
#include "async/stream_conn.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace async {

class Splice {
 public:
  enum class Way { aToB, bToA };

  // `onClosed` runs once, on the executor, when both connections are closed.
  static std::shared_ptr<Splice> create(StreamConnPtr a, StreamConnPtr b, std::function<void()> onClosed = {});
  ~Splice();
  Splice(const Splice&) = delete;
  Splice& operator=(const Splice&) = delete;

  const StreamConnPtr& source(Way w) const { return w == Way::aToB ? a_ : b_; }
  const StreamConnPtr& destination(Way w) const { return w == Way::aToB ? b_ : a_; }

  // How a direction ended: eof for a clean end of its source, which
  // half-closes its destination; anything else closes both. For callers that
  // drive a direction themselves; spliceCopy reports its own end.
  boost::asio::awaitable<void> ended(Way w, boost::system::error_code ec);

  // Closes both now, whatever the directions are doing. Idempotent.
  void close();
  bool closed() const { return closed_; }

 private:
  Splice(StreamConnPtr a, StreamConnPtr b, std::function<void()> onClosed);

  StreamConnPtr a_;
  StreamConnPtr b_;
  std::function<void()> onClosed_;
  int running_ = 2;
  bool closed_ = false;
};

using SplicePtr = std::shared_ptr<Splice>;

// One direction: copies source to destination (counting every block read
// into `counter` when given) and reports how it ended.
boost::asio::awaitable<void> spliceCopy(SplicePtr pair, Splice::Way w, std::atomic<std::uint64_t>* counter = nullptr,
                                        std::size_t blockSize = kCopyBlockSize);

// Both directions in the calling coroutine; returns when both are done and
// the connections closed.
boost::asio::awaitable<void> splice(StreamConnPtr a, StreamConnPtr b, std::atomic<std::uint64_t>* aToB = nullptr,
                                    std::atomic<std::uint64_t>* bToA = nullptr,
                                    std::size_t blockSize = kCopyBlockSize);

}  // namespace async
