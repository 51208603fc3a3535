/*
 * Forwards datagrams between two sockets on one thread that runs `ioc_`. The methods that inject
 * faults post their work there through onLoop() and wait, so the sockets, `client_` and `drop_`
 * need no lock; the counters are atomic because callers read them directly.
 */
#include "udp_fault_relay.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <future>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::udp;

UDPFaultRelay::UDPFaultRelay(udp::endpoint front, udp::endpoint server) : frontAt_(front), server_(server) {
  front_ = std::make_shared<side>(side{udp::socket(ioc_, frontAt_)});
  // Both reads are armed before the thread starts, so nothing runs concurrently with this setup.
  readFront(front_);
  openUpstream();
  thread_ = std::thread([this] {
    auto work = asio::make_work_guard(ioc_);
    ioc_.run();
  });
}

UDPFaultRelay::~UDPFaultRelay() {
  onLoop([this] {
    boost::system::error_code ignored;
    if (front_) front_->sock.close(ignored);
    upstream_->sock.close(ignored);
  });
  ioc_.stop();
  thread_.join();
}

// Waiting keeps the captured references valid. A call from the loop's own thread would wait for
// itself forever.
void UDPFaultRelay::onLoop(std::function<void()> f) {
  std::promise<void> done;
  asio::post(ioc_, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

void UDPFaultRelay::readFront(sidePtr s) {
  s->sock.async_receive_from(asio::buffer(s->buf), s->from, [this, s](boost::system::error_code ec, std::size_t n) {
    // A read that finished just before close() may arrive here without an abort code, hence the
    // is_open() test. Other errors fall through and read again. The captured `s` keeps socket and
    // buffer alive meanwhile.
    if (!s->sock.is_open() || ec == asio::error::operation_aborted) return;
    if (!ec) {
      client_ = s->from;
      if (drop_ > 0) {
        --drop_;
      } else {
        boost::system::error_code ignored;
        upstream_->sock.send_to(asio::buffer(s->buf.data(), n), server_, 0, ignored);
        ++toServer_;
      }
    }
    readFront(s);
  });
}

void UDPFaultRelay::readUpstream(sidePtr s) {
  s->sock.async_receive_from(asio::buffer(s->buf), s->from, [this, s](boost::system::error_code ec, std::size_t n) {
    if (!s->sock.is_open() || ec == asio::error::operation_aborted) return;
    // Only the current upstream socket still delivers: a NAT forgets the
    // mapping it replaced.
    if (!ec && s == upstream_ && front_ && client_) {
      boost::system::error_code ignored;
      front_->sock.send_to(asio::buffer(s->buf.data(), n), *client_, 0, ignored);
      ++toClient_;
    }
    readUpstream(s);
  });
}

void UDPFaultRelay::openUpstream() {
  // Port 0 lets the system choose a free source port, which is what makes a switch visible to the
  // server.
  upstream_ = std::make_shared<side>(side{udp::socket(ioc_, udp::endpoint(server_.address(), 0))});
  readUpstream(upstream_);
}

void UDPFaultRelay::closeFront() {
  onLoop([this] {
    if (!front_) return;
    boost::system::error_code ignored;
    front_->sock.close(ignored);
    front_.reset();
  });
}

void UDPFaultRelay::openFront() {
  onLoop([this] {
    if (front_) return;
    front_ = std::make_shared<side>(side{udp::socket(ioc_, frontAt_)});
    readFront(front_);
  });
}

void UDPFaultRelay::switchUpstream() {
  onLoop([this] {
    boost::system::error_code ignored;
    upstream_->sock.close(ignored);
    openUpstream();
  });
}

void UDPFaultRelay::dropToServer(int n) {
  // Sets the count rather than adding to it: after dropToServer(2) two datagrams vanish and the
  // third passes.
  onLoop([this, n] { drop_ = n; });
}

std::uint16_t UDPFaultRelay::upstreamPort() {
  std::uint16_t port = 0;
  onLoop([&] { port = upstream_->sock.local_endpoint().port(); });
  return port;
}

}  // namespace testsupport
