#pragma once
// A WebSocket carried as a byte stream: binary messages in, binary messages
// out, so the control channel and the data connections treat it like any TLS
// connection. Either end can wrap its WebSocket once the opening handshake is
// done; the adapter keeps the connection alive with pings and notices a
// silent peer through its read deadline, which only pongs renew.
//
// Thread safety: readSome and writeAll run on the connection's executor (one
// reader at a time, any number of writers); close and the deadline setters
// may be called from any thread.
#include "async/conn_errors.hpp"
#include "async/op_deadline.hpp"
#include "async/signal.hpp"
#include "async/stream_conn.hpp"
#include "async/unsent_pieces.hpp"
#include "async/tuple_token.hpp"
#include "async/waiter_list.hpp"
#include "tunnel/websocket_limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tunnel {

enum class WebSocketErrc { textMessage = 1 };

const boost::system::error_category& webSocketCategory();

inline boost::system::error_code make_error_code(WebSocketErrc e) {
  return {static_cast<int>(e), webSocketCategory()};
}

}  // namespace tunnel

template <>
struct boost::system::is_error_code_enum<tunnel::WebSocketErrc> : std::true_type {};

namespace async {

// A WebSocket over one of our connections (the server accepts the connector
// on a TLS connection it already reads) ends the way the adapter ends any
// transport: closed at once, without waiting on the peer.
inline void teardown(boost::beast::role_type, StreamHandle& s, boost::system::error_code& ec) {
  s.conn()->close();
  ec = {};
}

// Beast closes the lowest layer this way when one of its own timers fires.
inline void beast_close_socket(StreamHandle& s) { s.conn()->close(); }

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, StreamHandle& s, TeardownHandler&& handler) {
  s.conn()->close();
  boost::asio::post(s.get_executor(),
                    boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler), boost::system::error_code{}));
}

}  // namespace async

namespace tunnel {

// What the adapter needs of the transport under the WebSocket: its
// addresses, and a close that ends every pending operation.
std::string WebSocketEndpointText(const boost::asio::ip::tcp::socket& s, bool remote);
std::string WebSocketEndpointText(const async::StreamHandle& s, bool remote);
void CloseWebSocketTransport(boost::asio::ip::tcp::socket& s);
void CloseWebSocketTransport(async::StreamHandle& s);

template <class NextLayer>
class WebSocketConn final : public async::StreamConn {
 public:
  using Socket = boost::beast::websocket::stream<NextLayer>;

  // `ws` must have finished its opening handshake. Starts the keep-alive task.
  static std::shared_ptr<WebSocketConn> create(Socket ws, WebSocketTimings timings) {
    auto c = std::shared_ptr<WebSocketConn>(new WebSocketConn(std::move(ws), timings));
    c->readDl_.setOwner(c);
    c->writeDl_.setOwner(c);
    c->pingDl_.setOwner(c);
    c->start();
    return c;
  }

  ~WebSocketConn() override {
    // Wakes the keep-alive task of a connection dropped without close().
    done_->close();
  }

  boost::asio::any_io_executor executor() const override { return ex_; }
  Socket& webSocket() { return ws_; }

  void close() override {
    boost::asio::dispatch(ex_, [self = shared()] { self->closeHere(); });
  }

  // The read deadline can be moved but never removed: without it a peer
  // that went silent would hold the reader forever.
  void setReadDeadline(async::Clock::time_point t) override {
    if (t == async::kNoDeadline) t = async::Clock::now() + timings_.readTimeout;
    boost::asio::dispatch(ex_, [self = shared(), t] { self->readDl_.set(t); });
  }

  // Each message of a write sets its own deadline, so a stored one only
  // matters until the next write starts; a write in progress keeps its own.
  void setWriteDeadline(async::Clock::time_point t) override {
    boost::asio::dispatch(ex_, [self = shared(), t] {
      if (!self->writing_) self->writeDl_.set(t);
    });
  }

  std::string remoteAddress() const override { return remote_; }
  std::string localAddress() const override { return local_; }

 protected:
  void startRead(boost::asio::mutable_buffer buf, async::IoHandler handler) override {
    if (closed_) return completeSoon(std::move(handler), async::ConnErrc::closed);
    auto bound = onExecutor(std::move(handler));
    boost::asio::async_compose<decltype(bound), void(boost::system::error_code, std::size_t)>(ReadOp{shared(), buf},
                                                                                              bound, ex_);
  }

  void startWrite(const async::WriteBuffers& out, async::IoHandler handler) override {
    if (closed_) return completeSoon(std::move(handler), async::ConnErrc::closed);
    auto bound = onExecutor(std::move(handler));
    // The writer whose turn it is keeps its pieces in unsent_; one that has
    // to wait keeps a copy of its own until then.
    WriteOp op{shared(), nullptr, out.bytes()};
    if (writing_) {
      op.queued = std::make_unique<async::UnsentPieces>(out);
    } else {
      unsent_ = async::UnsentPieces(out);
    }
    boost::asio::async_compose<decltype(bound), void(boost::system::error_code, std::size_t)>(std::move(op), bound,
                                                                                              ex_);
  }

 private:
  // The layer posts its own steps to their handler's executor, which Asio
  // here cannot do through a type-erased handler's; the caller runs on the
  // connection's executor, so the operation completes there.
  auto onExecutor(async::IoHandler handler) { return boost::asio::bind_executor(ex_, std::move(handler)); }

 private:
  // Reads messages until one has bytes to hand on.
  struct ReadOp {
    std::shared_ptr<WebSocketConn> conn;
    boost::asio::mutable_buffer buf;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      WebSocketConn& c = *conn;
      if (started) {
        if (c.closed_) return self.complete(async::ConnErrc::closed, 0);
        if (ec) return self.complete(ec, n);
        if (c.ws_.got_text()) {
          c.closeHere();
          return self.complete(WebSocketErrc::textMessage, 0);
        }
        // A read returns bytes of one message at most; an empty message is
        // nothing to hand on, so wait for the next one.
        if (n > 0) return self.complete({}, n);
      }
      started = true;
      c.readDl_.start([&c, buf = buf](auto done) { c.ws_.async_read_some(buf, std::move(done)); }, std::move(self));
    }
  };

  // Sends the buffers as messages of at most kWebSocketMaxWrite, each under
  // its own deadline. Whole writes take turns so the messages of two
  // writers never interleave.
  struct WriteOp {
    std::shared_ptr<WebSocketConn> conn;
    std::unique_ptr<async::UnsentPieces> queued;  // until this writer's turn
    std::size_t total;
    std::size_t sent = 0;
    enum class Step { start, turn, message } step = Step::start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      WebSocketConn& c = *conn;
      switch (step) {
        case Step::start:
          if (c.writing_) return waitTurn(self);
          break;
        case Step::turn:
          if (ec) return self.complete(ec, 0);
          if (c.writing_) return waitTurn(self);
          break;
        case Step::message:
          if (ec) return finish(self, c.closed_ ? async::make_error_code(async::ConnErrc::closed) : ec);
          c.unsent_.consume(lastSize);
          sent += lastSize;
          if (sent == total) return finish(self, {});
          break;
      }
      if (step != Step::message) {
        c.writing_ = true;
        if (queued) {
          c.unsent_ = *queued;
          queued.reset();
        }
      }
      if (c.closed_) return finish(self, async::ConnErrc::closed);
      step = Step::message;
      lastSize = std::min(kWebSocketMaxWrite, total - sent);
      c.writeDl_.set(async::Clock::now() + c.timings_.writeTimeout);
      c.writeDl_.start(
          [&c, piece = boost::beast::buffers_prefix(lastSize, c.unsent_.view())](auto done) {
            c.ws_.async_write(piece, std::move(done));
          },
          std::move(self));
    }

    template <class Self>
    void waitTurn(Self& self) {
      step = Step::turn;
      WebSocketConn& c = *conn;
      c.writeTurn_.wait([&c] { return !c.writing_; }, std::move(self));
    }

    template <class Self>
    void finish(Self& self, boost::system::error_code ec) {
      WebSocketConn& c = *conn;
      c.writing_ = false;
      c.writeTurn_.wakeAll();
      self.complete(ec, ec ? sent : total);
    }

    std::size_t lastSize = 0;
  };

  WebSocketConn(Socket ws, WebSocketTimings timings)
      : ws_(std::move(ws)),
        ex_(ws_.get_executor()),
        timings_(timings),
        readDl_(ex_),
        writeDl_(ex_),
        pingDl_(ex_) {
    namespace websocket = boost::beast::websocket;
    auto& sock = boost::beast::get_lowest_layer(ws_);
    remote_ = WebSocketEndpointText(sock, true);
    local_ = WebSocketEndpointText(sock, false);
    ws_.binary(true);
    ws_.read_message_max(kWebSocketMaxMessage);
    ws_.write_buffer_bytes(kWebSocketBufferSize);
    // Our own deadlines and pings replace the layer's idle handling, which
    // would count any data as a sign of life.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                   false});
    readDl_.set(async::Clock::now() + timings_.readTimeout);
    // Runs inside a read on the executor, so the deadline is touched there.
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::pong) readDl_.set(async::Clock::now() + timings_.readTimeout);
    });
  }

  std::shared_ptr<WebSocketConn> shared() {
    return std::static_pointer_cast<WebSocketConn>(shared_from_this());
  }

  void start() {
    std::weak_ptr<WebSocketConn> weak = shared();
    boost::asio::co_spawn(ex_, keepAlive(weak, done_, timings_.pingInterval, ex_), boost::asio::detached);
  }

  // Holds only a weak reference between pings so a dropped connection ends it.
  static boost::asio::awaitable<void> keepAlive(std::weak_ptr<WebSocketConn> weak, std::shared_ptr<async::Signal> done,
                                                std::chrono::nanoseconds interval, boost::asio::any_io_executor ex) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer tick(ex);
    for (;;) {
      tick.expires_after(interval);
      auto woke = co_await (tick.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                            done->wait(asio::as_tuple(asio::use_awaitable)));
      if (woke.index() == 1 || done->closed()) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      if (!co_await self->ping()) {
        self->closeHere();
        co_return;
      }
    }
  }

  boost::asio::awaitable<bool> ping() {
    namespace asio = boost::asio;
    pingDl_.set(async::Clock::now() + timings_.writeTimeout);
    auto [ec, n] = co_await pingDl_.async_run([this](auto done) { ws_.async_ping({}, std::move(done)); }, async::kTok);
    co_return !ec;
  }

  // No closing handshake: the peer learns of the end from the transport, and
  // nothing here waits on a peer that may be gone.
  void closeHere() {
    if (closed_) return;
    closed_ = true;
    done_->close();
    CloseWebSocketTransport(boost::beast::get_lowest_layer(ws_));
  }

  Socket ws_;
  boost::asio::any_io_executor ex_;
  WebSocketTimings timings_;
  async::OpDeadline readDl_;
  async::OpDeadline writeDl_;
  async::OpDeadline pingDl_;
  std::shared_ptr<async::Signal> done_ = std::make_shared<async::Signal>();
  async::WaiterList writeTurn_;
  async::UnsentPieces unsent_;  // what the writer whose turn it is has left to send
  bool writing_ = false;
  bool closed_ = false;
  std::string remote_;
  std::string local_;
};

// Wraps a WebSocket whose opening handshake is done and starts its keep-alive.
template <class NextLayer>
std::shared_ptr<WebSocketConn<NextLayer>> NewWebSocketConn(boost::beast::websocket::stream<NextLayer> ws,
                                                          WebSocketTimings timings = {}) {
  return WebSocketConn<NextLayer>::create(std::move(ws), timings);
}

extern template class WebSocketConn<boost::asio::ip::tcp::socket>;
extern template class WebSocketConn<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;
extern template class WebSocketConn<async::StreamHandle>;

}  // namespace tunnel
