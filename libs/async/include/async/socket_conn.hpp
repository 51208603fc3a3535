#pragma once
// StreamConn over a connected Asio stream: a plain TCP socket or a TLS stream
// whose handshake is done. The stream's executor is the connection's executor.
//
// A write that fails may have sent part of its bytes (for TLS, part of a
// record, after which the peer can read nothing more), so the failure is
// final: every later write reports it.
#include "async/conn_errors.hpp"
#include "async/endpoint_text.hpp"
#include "async/op_deadline.hpp"
#include "async/stream_conn.hpp"
#include "async/unsent_pieces.hpp"

#include <boost/asio/compose.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <type_traits>

namespace async {

template <class Stream>
class SocketConn final : public StreamConn {
 public:
  static std::shared_ptr<SocketConn> create(Stream stream) {
    auto c = std::shared_ptr<SocketConn>(new SocketConn(std::move(stream)));
    c->readDl_.setOwner(c);
    c->writeDl_.setOwner(c);
    return c;
  }

  boost::asio::any_io_executor executor() const override { return ex_; }
  Stream& stream() { return stream_; }

  boost::asio::awaitable<boost::system::error_code> closeWrite() override {
    if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
      if (closed_) co_return ConnErrc::closed;
      boost::system::error_code ec;
      stream_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
      if (!ec && !writeFailed_) writeFailed_ = boost::asio::error::shut_down;
      co_return ec;
    } else {
      // Asio's TLS shutdown waits for the peer's close_notify, which a
      // half-close must not; forwarding uses TlsConn, which does it.
      close();
      co_return boost::system::error_code();
    }
  }

  void close() override {
    boost::asio::dispatch(ex_, [self = shared()] { self->closeHere(); });
  }
  void setReadDeadline(Clock::time_point t) override {
    boost::asio::dispatch(ex_, [self = shared(), t] { self->readDl_.set(t); });
  }
  void setWriteDeadline(Clock::time_point t) override {
    boost::asio::dispatch(ex_, [self = shared(), t] { self->writeDl_.set(t); });
  }

  std::string remoteAddress() const override { return remote_; }
  std::string localAddress() const override { return local_; }

 protected:
  void startRead(boost::asio::mutable_buffer buf, IoHandler handler) override {
    if (closed_) return completeSoon(std::move(handler), ConnErrc::closed);
    readDl_.start([this, buf](auto done) { stream_.async_read_some(buf, std::move(done)); }, std::move(handler),
                  [this](IoResult r) { return settle(r); });
  }

  void startWrite(const WriteBuffers& out, IoHandler handler) override {
    if (closed_) return completeSoon(std::move(handler), ConnErrc::closed);
    if (writeFailed_) {
      const IoResult r = settle(IoResult{writeFailed_, 0});
      return completeSoon(std::move(handler), r.ec);
    }
    // Nothing has left yet, so the stream is still whole and stays usable.
    if (writeDl_.passed()) return completeSoon(std::move(handler), boost::asio::error::timed_out);
    auto settleWrite = [this](IoResult r) {
      if (r.ec && !writeFailed_) writeFailed_ = r.ec;
      return settle(r);
    };
    if (out.count() == 1) {
      writeDl_.start([this, buf = *out.begin()](auto done) { boost::asio::async_write(stream_, buf, std::move(done)); },
                     std::move(handler), settleWrite);
      return;
    }
    // A TCP socket sends the pieces gathered in one system call.
    unsent_ = UnsentPieces(out);
    writeDl_.start(
        [this, total = out.bytes()](auto done) {
          boost::asio::async_compose<decltype(done), void(boost::system::error_code, std::size_t)>(
              GatherOp{this, total}, done, stream_);
        },
        std::move(handler), settleWrite);
  }

 private:
  explicit SocketConn(Stream stream)
      : stream_(std::move(stream)),
        ex_(stream_.get_executor()),
        readDl_(ex_),
        writeDl_(ex_) {
    boost::system::error_code ec;
    remote_ = endpointText(lowest().remote_endpoint(ec));
    local_ = endpointText(lowest().local_endpoint(ec));
  }

  std::shared_ptr<SocketConn> shared() { return std::static_pointer_cast<SocketConn>(shared_from_this()); }
  auto& lowest() { return stream_.lowest_layer(); }

  IoResult settle(IoResult r) {
    if (!r.ec) return r;
    if (closed_) return IoResult{ConnErrc::closed, r.bytes};
    // A peer that drops a TLS connection without close_notify has still ended it.
    if (r.ec == boost::asio::ssl::error::stream_truncated) r.ec = boost::asio::error::eof;
    return r;
  }

  void closeHere() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    lowest().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    lowest().close(ec);
  }

  // Sends unsent_ until all `total` bytes have left.
  struct GatherOp {
    SocketConn* c;
    std::size_t total;
    std::size_t sent = 0;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (started) {
        sent += n;
        if (ec || sent >= total) return self.complete(ec, sent);
        c->unsent_.consume(n);
      }
      started = true;
      c->stream_.async_write_some(c->unsent_.view(), std::move(self));
    }
  };

  Stream stream_;
  boost::asio::any_io_executor ex_;
  UnsentPieces unsent_;  // the gathered write in progress
  OpDeadline readDl_;
  OpDeadline writeDl_;
  bool closed_ = false;
  boost::system::error_code writeFailed_;  // the first failed write, reported by every later one
  std::string remote_;
  std::string local_;
};

using TcpConn = SocketConn<boost::asio::ip::tcp::socket>;
// A TLS stream adapter as a connection, for peers built on Asio's own TLS
// stream (as a WebSocket's lower layer is); forwarding uses TlsConn.
using AsioTlsConn = SocketConn<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

}  // namespace async
