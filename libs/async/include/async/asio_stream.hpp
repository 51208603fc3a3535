#pragma once
// A StreamConn in Asio's own shape (AsyncReadStream and AsyncWriteStream),
// so Asio's and Beast's algorithms (asio::async_read, http::async_read,
// http::async_write) run over any of our connections with its deadlines: a
// deadline that passes fails the pending operation with timed_out. A clean
// end of the stream is asio::error::eof, which is what those algorithms take
// as the end.
//
// Each operation runs one coroutine on the connection's executor, which is
// also the stream's executor.
//
// Thread safety: as the connection; one read and one write may be
// outstanding at a time.
#include "async/stream_conn.hpp"

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

namespace async {

namespace detail {

// Completes an Asio handler with a connection's IoResult. Carries the
// handler's executor, cancellation slot and allocator, so cancelling the
// caller cancels the connection's operation.
template <class Handler>
struct IoResultHandler {
  Handler handler;
  void operator()(std::exception_ptr e, IoResult r) {
    if (e) std::rethrow_exception(e);
    std::move(handler)(r.ec, r.bytes);
  }
};

// A write of many small pieces (a message head, its fields, a body chunk)
// is gathered into one buffer up to this size, so it leaves as one write
// of the connection (one TLS record, one send) rather than one per piece.
inline constexpr std::size_t kGatherLimit = 64 * 1024;

}  // namespace detail

class AsioStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit AsioStream(StreamConnPtr conn) : conn_(std::move(conn)) {}

  executor_type get_executor() const { return conn_->executor(); }
  const StreamConnPtr& conn() const { return conn_; }

  // Reads at least one byte into the first non-empty buffer; an empty
  // sequence completes at once with 0 bytes.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      first = boost::asio::mutable_buffer(*it);
      if (first.size() > 0) break;
    }
    return run([conn = conn_, first]() -> boost::asio::awaitable<IoResult> {
      if (first.size() == 0) co_return IoResult{};
      co_return co_await conn->readSome(first);
    }, std::forward<Token>(token));
  }

  // Writes all of the first buffer, or of the leading buffers gathered up
  // to kGatherLimit bytes; completes with how much that was.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
    boost::asio::const_buffer first = it == end ? boost::asio::const_buffer() : boost::asio::const_buffer(*it);
    std::vector<char> gathered;
    if (first.size() < detail::kGatherLimit && it != end && std::next(it) != end) {
      gathered.reserve(detail::kGatherLimit);
      for (; it != end && gathered.size() < detail::kGatherLimit; ++it) {
        const boost::asio::const_buffer b(*it);
        const std::size_t n = std::min(b.size(), detail::kGatherLimit - gathered.size());
        gathered.insert(gathered.end(), static_cast<const char*>(b.data()), static_cast<const char*>(b.data()) + n);
      }
    }
    return run([conn = conn_, first, gathered = std::move(gathered)]() -> boost::asio::awaitable<IoResult> {
      const boost::asio::const_buffer out = gathered.empty() ? first : boost::asio::buffer(gathered);
      if (out.size() == 0) co_return IoResult{};
      co_return co_await conn->writeAll(out);
    }, std::forward<Token>(token));
  }

 private:
  template <class Op, class Token>
  auto run(Op op, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, const StreamConnPtr& conn, Op op) {
          boost::asio::co_spawn(conn->executor(), std::move(op),
                                detail::IoResultHandler<std::decay_t<decltype(handler)>>{std::move(handler)});
        },
        token, conn_, std::move(op));
  }

  StreamConnPtr conn_;
};

}  // namespace async

// The wrapped handler's associated executor, cancellation slot and allocator
// are the wrapper's.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, async::detail::IoResultHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const async::detail::IoResultHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const async::detail::IoResultHandler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
