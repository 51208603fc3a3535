#include "async/datagram_conn.hpp"

#include "async/conn_errors.hpp"
#include "async/endpoint_text.hpp"

#include <algorithm>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace async {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Reads in a row served straight from the socket's queue; the next one goes
// through the loop, so that a flooded socket cannot starve the loop's other
// tasks.
constexpr int kQuickReadRun = 16;

// The longest run of reads that go straight to the reactor after ours found
// the socket empty. The reactor tries a receive itself before it waits, so
// a try of ours in front of it would only add a second failed receive per
// wait. Each run that ends with the socket still empty doubles the next;
// one that finds a datagram waiting ends them: a reactor read takes a turn
// of the loop per datagram, which a busy socket cannot afford.
constexpr int kMaxReactorReadRun = 16;

constexpr int kSendTries = 2;

bool wouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

bool isDatagramPathError(const boost::system::error_code& ec) {
#ifdef _WIN32
  // A completion port reports the same ICMP answers with the system's own
  // codes, which Asio maps only in part (and Wine reports some of them even
  // with the reports turned off on the socket).
  if (ec.category() == boost::system::system_category()) {
    switch (ec.value()) {
      case ERROR_CONNECTION_REFUSED:
      case ERROR_PORT_UNREACHABLE:
      case ERROR_HOST_UNREACHABLE:
      case ERROR_NETWORK_UNREACHABLE:
      case ERROR_NETNAME_DELETED:
        return true;
      default:
        break;
    }
  }
#endif
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::network_reset || ec == asio::error::network_unreachable ||
         ec == asio::error::host_unreachable || ec == asio::error::network_down;
}

Result<DatagramConnPtr> DatagramConn::open(asio::any_io_executor ex, const udp::endpoint& remote) {
  udp::socket sock(std::move(ex));
  boost::system::error_code ec;
  sock.open(remote.protocol(), ec);
  if (!ec) sock.connect(remote, ec);
  if (ec) return Error::fromCode(ec);
  return create(std::move(sock));
}

DatagramConnPtr DatagramConn::create(udp::socket sock) {
  auto c = DatagramConnPtr(new DatagramConn(std::move(sock)));
  c->readDl_.setOwner(c);
  c->writeDl_.setOwner(c);
  return c;
}

DatagramConn::DatagramConn(udp::socket sock)
    : sock_(std::move(sock)), ex_(sock_.get_executor()), readDl_(ex_), writeDl_(ex_) {
  boost::system::error_code ec;
  remote_ = endpointText(sock_.remote_endpoint(ec));
  local_ = endpointText(sock_.local_endpoint(ec));
  // Lets a datagram already queued (or room already free) be taken at once,
  // without waking the reactor or arming a deadline's timer.
  sock_.non_blocking(true, ec);
}

// Waits for a datagram while the socket has none.
struct DatagramConn::ReceiveOp {
  DatagramConnPtr conn;
  asio::mutable_buffer buf;
  bool waited = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    DatagramConn& c = *conn;
    if (waited) {
      const IoResult r = c.settle(IoResult{ec, n});
      // Reading it has cleared the error: the next read waits for a datagram.
      if (c.closed_ || !isDatagramPathError(r.ec)) return self.complete(r.ec, r.bytes);
      if (auto now = c.tryReceive(buf)) return self.complete(now->ec, now->bytes);
    }
    waited = true;
    c.readDl_.start([&c, buf = buf](auto done) { c.sock_.async_receive(buf, std::move(done)); }, std::move(self));
  }
};

// Reads only in a turn of the loop that completes it: after a turn of its
// own (which lets a flooded socket's neighbours run), or after the socket
// became readable.
struct DatagramConn::ReadyOp {
  DatagramConnPtr conn;
  asio::mutable_buffer buf;
  bool mustWait;
  bool begun = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
    DatagramConn& c = *conn;
    if (begun) {
      if (ec) return self.complete(c.settle(IoResult{ec, 0}).ec, 0);
      if (auto now = c.readyNow(buf, mustWait)) return self.complete(now->ec, now->bytes);
    }
    begun = true;
    if (!mustWait) return asio::post(c.ex_, std::move(self));
    c.readDl_.start([&c](auto done) { c.sock_.async_wait(udp::socket::wait_read, std::move(done)); },
                    std::move(self));
  }
};

// Waits for room in the socket's buffer, or behind an earlier send.
struct DatagramConn::SendOp {
  DatagramConnPtr conn;
  asio::const_buffer buf;
  int attempt;
  bool waited = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    DatagramConn& c = *conn;
    if (waited) {
      const IoResult r = c.settle(IoResult{ec, n});
      if (c.closed_ || !isDatagramPathError(r.ec) || ++attempt >= kSendTries) return self.complete(r.ec, r.bytes);
      if (auto now = c.trySend(buf, attempt)) return self.complete(now->ec, now->bytes);
    }
    waited = true;
    c.writeDl_.start([&c, buf = buf](auto done) { c.sock_.async_send(buf, std::move(done)); }, std::move(self));
  }
};

asio::awaitable<IoResult> DatagramConn::readSome(asio::mutable_buffer buf) {
  // A datagram already queued is taken here, with no trip through the
  // loop. No co_await inside a condition or a co_return: GCC 12
  // miscompiles those forms here.
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  bool tried = false;
  if (caller == ex_) {
    if (auto r = tryReceive(buf)) co_return *r;
    tried = true;
  }
  auto [ec, n] = co_await initiate(Kind::receive, buf, !tried, 0, kTok);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> DatagramConn::receiveWhenReady(asio::mutable_buffer buf) {
  bool mustWait = false;
  if (auto r = readyNow(buf, mustWait)) co_return *r;
  auto [ec, n] = co_await initiate(Kind::receiveWhenReady, buf, !mustWait, 0, kTok);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> DatagramConn::write(asio::const_buffer buf) {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  int attempt = 0;
  bool tried = false;
  if (caller == ex_) {
    if (auto r = trySend(buf, attempt)) co_return *r;
    tried = true;
  }
  auto [ec, n] = co_await initiate(Kind::send, writable(buf), !tried, attempt, kTok);
  co_return IoResult{ec, n};
}

void DatagramConn::start(Kind kind, asio::mutable_buffer buf, bool tryFirst, int attempt, IoHandler handler) {
  // Bound to the connection's executor, where it completes, so that no
  // work is tracked (and allocated for) on the type-erased handler's own.
  auto bound = asio::bind_executor(ex_, std::move(handler));
  using Bound = decltype(bound);
  using Signature = void(boost::system::error_code, std::size_t);
  // A result known at once still completes from the loop's queue, never
  // inside the call that started the operation.
  auto soon = [&](const IoResult& r) { asio::post(ex_, asio::append(std::move(bound), r.ec, r.bytes)); };
  switch (kind) {
    case Kind::receive:
      if (tryFirst) {
        if (auto r = tryReceive(buf)) return soon(*r);
      }
      return asio::async_compose<Bound, Signature>(ReceiveOp{shared_from_this(), buf}, bound, ex_);
    case Kind::receiveWhenReady:
      return asio::async_compose<Bound, Signature>(ReadyOp{shared_from_this(), buf, !tryFirst}, bound, ex_);
    case Kind::send:
      if (tryFirst) {
        if (auto r = trySend(buf, attempt)) return soon(*r);
      }
      return asio::async_compose<Bound, Signature>(SendOp{shared_from_this(), buf, attempt}, bound, ex_);
  }
}

// A caller on another executor: its handler, and a signal that carries its
// cancellation onto the connection's executor, where the operation runs.
struct DatagramConn::Hop {
  // Boost 1.81's any_completion_handler cannot be move-assigned (its
  // assignment recurses), so the handler is moved in here.
  Hop(asio::any_io_executor c, IoHandler h) : caller(std::move(c)), handler(std::move(h)) {}

  asio::any_io_executor caller;
  IoHandler handler;
  asio::cancellation_signal sig;
};

// Completes such a caller on its own executor.
struct DatagramConn::Returning {
  std::shared_ptr<Hop> hop;

  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return hop->sig.slot(); }

  void operator()(boost::system::error_code ec, std::size_t n) {
    const asio::any_io_executor caller = hop->caller;
    asio::dispatch(caller, [hop = std::move(hop), ec, n]() mutable {
      auto outer = hop->handler.get_cancellation_slot();
      if (outer.is_connected()) outer.clear();
      std::move(hop->handler)(ec, n);
    });
  }
};

void DatagramConn::startFrom(asio::any_io_executor caller, Kind kind, asio::mutable_buffer buf, IoHandler handler) {
  auto hop = std::make_shared<Hop>(std::move(caller), std::move(handler));
  auto outer = hop->handler.get_cancellation_slot();
  if (outer.is_connected()) {
    outer.assign([weak = std::weak_ptr<Hop>(hop), ex = ex_](asio::cancellation_type t) {
      asio::dispatch(ex, [weak, t] {
        if (auto h = weak.lock()) h->sig.emit(t);
      });
    });
  }
  asio::dispatch(ex_, [self = shared_from_this(), kind, buf, hop = std::move(hop)]() mutable {
    self->start(kind, buf, true, 0, IoHandler(Returning{std::move(hop)}));
  });
}

std::optional<IoResult> DatagramConn::tryReceive(asio::mutable_buffer buf) {
  for (;;) {
    if (closed_) return IoResult{ConnErrc::closed, 0};
    const auto now = receiveNow(buf);
    if (!now || !isDatagramPathError(now->ec)) return now;
  }
}

std::optional<IoResult> DatagramConn::readyNow(asio::mutable_buffer buf, bool& mustWait) {
  for (;;) {
    if (closed_) return IoResult{ConnErrc::closed, 0};
    if (readDl_.passed()) return IoResult{asio::error::timed_out, 0};
    if (++quickReads_ > kQuickReadRun) {
      // A flooded socket lets the loop's other tasks have a turn.
      quickReads_ = 0;
      mustWait = false;
      return std::nullopt;
    }
    boost::system::error_code ec;
    const std::size_t n = sock_.receive(buf, 0, ec);
    if (!wouldBlock(ec)) {
      if (isDatagramPathError(ec)) continue;
      return settle(IoResult{ec, n});
    }
    quickReads_ = 0;
    mustWait = true;
    return std::nullopt;
  }
}

std::optional<IoResult> DatagramConn::trySend(asio::const_buffer buf, int& attempt) {
  // The second try finds the error of an earlier datagram's ICMP answer
  // cleared by the first; a path that is still down fails it again.
  for (;; ++attempt) {
    if (closed_) return IoResult{ConnErrc::closed, 0};
    const auto now = sendNow(buf);
    if (!now || !isDatagramPathError(now->ec) || attempt + 1 >= kSendTries) return now;
  }
}

std::optional<IoResult> DatagramConn::receiveNow(asio::mutable_buffer buf) {
  // A passed deadline fails the read even with a datagram waiting, as the
  // waiting path would.
  if (readDl_.busy() || readDl_.passed() || ++quickReads_ > kQuickReadRun) {
    quickReads_ = 0;
    return std::nullopt;
  }
  if (reactorReads_ > 0) {
    --reactorReads_;
    quickReads_ = 0;
    return std::nullopt;
  }
  boost::system::error_code ec;
  const std::size_t n = sock_.receive(buf, 0, ec);
  if (wouldBlock(ec)) {
    quickReads_ = 0;
    reactorRun_ = std::min(std::max(1, 2 * reactorRun_), kMaxReactorReadRun);
    reactorReads_ = reactorRun_;
    return std::nullopt;
  }
  reactorRun_ = 0;
  return IoResult{ec, n};
}

std::optional<IoResult> DatagramConn::sendNow(asio::const_buffer buf) {
  // Behind a send that waits for room, a new one waits too: datagrams leave
  // in the order they were written.
  if (writeDl_.busy() || writeDl_.passed()) return std::nullopt;
  boost::system::error_code ec;
  const std::size_t n = sock_.send(buf, 0, ec);
  if (wouldBlock(ec)) return std::nullopt;
  return IoResult{ec, n};
}

IoResult DatagramConn::settle(IoResult r) const {
  if (r.ec && closed_) return IoResult{ConnErrc::closed, r.bytes};
  return r;
}

void DatagramConn::close() {
  asio::dispatch(ex_, [self = shared_from_this()] { self->closeHere(); });
}

void DatagramConn::closeHere() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  sock_.close(ec);
}

void DatagramConn::setReadDeadline(Clock::time_point t) {
  asio::dispatch(ex_, [self = shared_from_this(), t] { self->readDl_.set(t); });
}

void DatagramConn::setWriteDeadline(Clock::time_point t) {
  asio::dispatch(ex_, [self = shared_from_this(), t] { self->writeDl_.set(t); });
}

boost::system::error_code DatagramConn::setReceiveBufferSize(int bytes) {
  boost::system::error_code ec;
  sock_.set_option(asio::socket_base::receive_buffer_size(bytes), ec);
  return ec;
}

boost::system::error_code DatagramConn::setSendBufferSize(int bytes) {
  boost::system::error_code ec;
  sock_.set_option(asio::socket_base::send_buffer_size(bytes), ec);
  return ec;
}

}  // namespace async
