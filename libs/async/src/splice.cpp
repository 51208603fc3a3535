#include "async/splice.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace async {

namespace asio = boost::asio;

namespace {

enum class Way { aToB, bToA };

// What the two directions share. Everything on the pair's executor: no lock.
class Pair : public std::enable_shared_from_this<Pair> {
 public:
  Pair(StreamConnPtr a, StreamConnPtr b) : a_(std::move(a)), b_(std::move(b)) {}
  ~Pair() { close(); }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  asio::any_io_executor executor() const { return a_->executor(); }
  StreamConn& source(Way w) const { return w == Way::aToB ? *a_ : *b_; }
  StreamConn& destination(Way w) const { return w == Way::aToB ? *b_ : *a_; }

  // Closes both once `stopping` is closed. Taken back when the pair closes.
  void watch(Signal& stopping) {
    std::weak_ptr<Pair> weak = weak_from_this();
    auto closeOnStop = [weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto pair = weak.lock()) pair->close();
    };
    stopping.wait(asio::bind_cancellation_slot(unwatch_.slot(), asio::bind_executor(executor(), closeOnStop)));
  }

  // How a direction ended: eof for a clean end of its source, which
  // half-closes its destination; anything else closes both.
  asio::awaitable<void> ended(Way w, boost::system::error_code ec) {
    --running_;
    if (closed_) co_return;
    if (ec != asio::error::eof || running_ == 0) {
      // With both done, the other side's end was passed on already; ours
      // needs no passing on to a connection about to close, and the close
      // sends TLS's own end.
      close();
      co_return;
    }
    // The other direction may still carry the answer: only this side's
    // sending ends. A destination that cannot end one side alone fails the
    // other direction, which then closes both.
    const auto shut = co_await destination(w).closeWrite();
    if (shut && !closed_) close();
  }

  // Idempotent.
  void close() {
    if (closed_) return;
    closed_ = true;
    a_->close();
    b_->close();
    unwatch_.emit(asio::cancellation_type::terminal);
    // Never inline: this may run inside either direction. The waiter is
    // resumed on its own executor.
    if (closedWaiter_) {
      auto waiter = std::move(*closedWaiter_);
      closedWaiter_.reset();
      asio::post(executor(), std::move(waiter));
    }
  }

  // Completes once the pair is closed. One waiter at a time.
  template <class Token>
  auto waitClosed(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          if (closed_) {
            asio::post(executor(), std::move(handler));
            return;
          }
          closedWaiter_.emplace(std::move(handler));
        },
        token);
  }

 private:
  StreamConnPtr a_;
  StreamConnPtr b_;
  asio::cancellation_signal unwatch_;
  // Optional rather than empty: Boost 1.81's move assignment of a handler
  // recurses without end.
  std::optional<asio::any_completion_handler<void()>> closedWaiter_;
  int running_ = 2;
  bool closed_ = false;
};

using PairPtr = std::shared_ptr<Pair>;

// A coroutine of its own, so its buffer is freed before the copy starts
// instead of staying in the frame for the life of the connection. Returns
// what ended the direction, or success when the copy should go on.
asio::awaitable<boost::system::error_code> forwardFirstReadDropping(StreamConn& dst, StreamConn& src, char drop) {
  std::array<char, 4096> first;
  const auto r = co_await src.readSome(asio::buffer(first));
  const std::size_t skip = r.bytes > 0 && first[0] == drop ? 1 : 0;
  if (r.bytes > skip) {
    const auto w = co_await dst.writeAll(asio::buffer(first.data() + skip, r.bytes - skip));
    if (w.ec) co_return w.ec;
  }
  co_return r.ec;
}

asio::awaitable<void> copyOneWay(PairPtr pair, Way w, std::atomic<std::uint64_t>* counter, std::size_t blockSize,
                                 std::optional<char> dropFirst) {
  if (dropFirst) {
    if (const auto ec = co_await forwardFirstReadDropping(pair->destination(w), pair->source(w), *dropFirst)) {
      co_await pair->ended(w, ec);
      co_return;
    }
  }
  const auto ec = co_await copyStream(pair->destination(w), pair->source(w), counter, blockSize);
  co_await pair->ended(w, ec);
}

}  // namespace

asio::awaitable<void> splice(StreamConnPtr a, StreamConnPtr b, TaskGroup& tasks, SpliceCounters counters,
                             SpliceOptions opts) {
  auto pair = std::make_shared<Pair>(std::move(a), std::move(b));
  pair->watch(tasks.stopping());
  const bool started = tasks.spawn(pair->executor(), [pair, counter = counters.aToB, size = opts.blockSize] {
    return copyOneWay(pair, Way::aToB, counter, size, std::nullopt);
  });
  // Not started: the group takes no new tasks, so the pair does not run.
  if (!started) pair->close();
  co_await copyOneWay(pair, Way::bToA, counters.bToA, opts.blockSize, opts.dropFirstFromB);
  co_await pair->waitClosed(asio::use_awaitable);
}

}  // namespace async
