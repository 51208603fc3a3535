#include "async/splice.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace async {

namespace asio = boost::asio;

std::shared_ptr<Splice> Splice::create(StreamConnPtr a, StreamConnPtr b, std::function<void()> onClosed) {
  return std::shared_ptr<Splice>(new Splice(std::move(a), std::move(b), std::move(onClosed)));
}

Splice::Splice(StreamConnPtr a, StreamConnPtr b, std::function<void()> onClosed)
    : a_(std::move(a)), b_(std::move(b)), onClosed_(std::move(onClosed)) {}

Splice::~Splice() { close(); }

asio::awaitable<void> Splice::ended(Way w, boost::system::error_code ec) {
  --running_;
  if (closed_) co_return;
  if (ec != asio::error::eof) {
    close();
    co_return;
  }
  if (running_ == 0) {
    // The other side's end was passed on already; ours needs no passing on
    // to a connection about to close, and the close sends TLS's own end.
    close();
    co_return;
  }
  // The other direction may still carry the answer: only this side's
  // sending ends. A destination that cannot end one side alone fails the
  // other direction, which then closes both.
  const auto shut = co_await destination(w)->closeWrite();
  if (shut && !closed_) close();
}

void Splice::close() {
  if (closed_) return;
  closed_ = true;
  a_->close();
  b_->close();
  if (onClosed_) std::exchange(onClosed_, nullptr)();
}

asio::awaitable<void> spliceCopy(SplicePtr pair, Splice::Way w, std::atomic<std::uint64_t>* counter,
                                 std::size_t blockSize) {
  const auto ec = co_await copyStream(*pair->destination(w), *pair->source(w), counter, blockSize);
  co_await pair->ended(w, ec);
}

asio::awaitable<void> splice(StreamConnPtr a, StreamConnPtr b, std::atomic<std::uint64_t>* aToB,
                             std::atomic<std::uint64_t>* bToA, std::size_t blockSize) {
  using namespace asio::experimental::awaitable_operators;
  auto pair = Splice::create(std::move(a), std::move(b));
  co_await (spliceCopy(pair, Splice::Way::aToB, aToB, blockSize) && spliceCopy(pair, Splice::Way::bToA, bToA, blockSize));
}

}  // namespace async
