#include "async/datagram_conn.hpp"

#include "async/conn_errors.hpp"
#include "async/endpoint_text.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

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

bool wouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

bool isDatagramPathError(const boost::system::error_code& ec) {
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

template <class Op>
asio::awaitable<IoResult> DatagramConn::onOwnExecutor(Op op) {
  // A caller on another executor waits while the operation runs on ours;
  // its cancellation still reaches the operation. No co_await inside the
  // condition or the co_return: GCC 12 miscompiles those forms here.
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  IoResult r;
  if (caller == ex_) {
    r = co_await op();
  } else {
    r = co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }
  co_return r;
}

asio::awaitable<IoResult> DatagramConn::readSome(asio::mutable_buffer buf) {
  return onOwnExecutor([self = shared_from_this(), buf] { return self->readHere(buf); });
}

asio::awaitable<IoResult> DatagramConn::write(asio::const_buffer buf) {
  return onOwnExecutor([self = shared_from_this(), buf] { return self->writeHere(buf); });
}

asio::awaitable<IoResult> DatagramConn::readHere(asio::mutable_buffer buf) {
  for (;;) {
    if (closed_) co_return IoResult{ConnErrc::closed, 0};
    IoResult r;
    if (auto now = receiveNow(buf)) {
      r = *now;
    } else {
      r = settle(co_await readDl_.run([&](auto token) { return sock_.async_receive(buf, token); }));
    }
    // Reading it has cleared the error: the next read waits for a datagram.
    if (closed_ || !isDatagramPathError(r.ec)) co_return r;
  }
}

asio::awaitable<IoResult> DatagramConn::receiveWhenReady(asio::mutable_buffer buf) {
  for (;;) {
    if (closed_) co_return IoResult{ConnErrc::closed, 0};
    if (readDl_.passed()) co_return IoResult{asio::error::timed_out, 0};
    if (++quickReads_ > kQuickReadRun) {
      // A flooded socket lets the loop's other tasks have a turn.
      quickReads_ = 0;
      co_await asio::post(ex_, asio::use_awaitable);
      continue;
    }
    boost::system::error_code ec;
    const std::size_t n = sock_.receive(buf, 0, ec);
    if (!wouldBlock(ec)) {
      if (isDatagramPathError(ec)) continue;
      co_return settle(IoResult{ec, n});
    }
    quickReads_ = 0;
    auto ready = settle(
        co_await readDl_.run([&](auto token) { return sock_.async_wait(udp::socket::wait_read, token); }));
    if (ready.ec) co_return ready;
  }
}

asio::awaitable<IoResult> DatagramConn::writeHere(asio::const_buffer buf) {
  IoResult r;
  // The second try finds the error of an earlier datagram's ICMP answer
  // cleared by the first; a path that is still down fails it again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (closed_) co_return IoResult{ConnErrc::closed, 0};
    if (auto now = sendNow(buf)) {
      r = *now;
    } else {
      r = settle(co_await writeDl_.run([&](auto token) { return sock_.async_send(buf, token); }));
    }
    if (closed_ || !isDatagramPathError(r.ec)) break;
  }
  co_return r;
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
