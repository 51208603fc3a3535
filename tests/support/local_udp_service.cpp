/*
 * Binds a UDP socket and chains receives on one loop thread, filing each datagram under its
 * sender. Work on the open socket is posted to that thread, while the record map is shared under a
 * mutex. Stopping closes only the socket; the work guard keeps the loop alive for a restart.
 */
#include "local_udp_service.hpp"

#include <boost/asio/post.hpp>

#include <future>
#include <optional>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::udp;

LocalUDPService::LocalUDPService() : sock_(ioc_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = sock_.local_endpoint().port();
  // Queued before the thread exists, so nothing else touches the socket yet.
  receiveNext();
  work_.emplace(ioc_.get_executor());
  thread_ = std::thread([this] { ioc_.run(); });
}

LocalUDPService::~LocalUDPService() {
  asio::post(ioc_, [this] {
    boost::system::error_code ignored;
    sock_.close(ignored);
    // Without this the loop would never run out of work and the join below would hang.
    work_.reset();
  });
  thread_.join();
}

void LocalUDPService::receiveNext() {
  // One receive is outstanding at a time, so `buf_` and `from_` stay intact until the handler
  // re-arms.
  sock_.async_receive_from(asio::buffer(buf_), from_, [this](boost::system::error_code ec, std::size_t n) {
    if (ec == asio::error::operation_aborted || !sock_.is_open()) return;
    // A refused earlier answer (the session's socket already gone) is
    // reported on the next receive; the service carries on.
    if (!ec) {
      {
        std::lock_guard g(mu_);
        received_[from_].emplace_back(buf_.begin(), buf_.begin() + n);
      }
      if (echo_.load()) {
        boost::system::error_code ignored;
        sock_.send_to(asio::buffer(buf_.data(), n), from_, 0, ignored);
      }
    }
    receiveNext();
  });
}

std::map<udp::endpoint, std::vector<std::string>> LocalUDPService::received() {
  std::lock_guard g(mu_);
  return received_;
}

// Matches whole datagrams. If two senders sent the same text, the lowest endpoint wins, not the
// earliest: ports 4000 and 5000 give 4000.
std::optional<udp::endpoint> LocalUDPService::senderOf(const std::string& text) {
  std::lock_guard g(mu_);
  for (const auto& [from, datagrams] : received_) {
    for (const auto& d : datagrams) {
      if (d == text) return from;
    }
  }
  return std::nullopt;
}

// Waiting keeps the captured references alive. Must not be called on the loop thread, which would
// wait for itself.
void LocalUDPService::onLoop(std::function<void()> f) {
  std::promise<void> done;
  asio::post(ioc_, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

void LocalUDPService::stop() {
  onLoop([this] {
    boost::system::error_code ignored;
    sock_.close(ignored);
  });
}

void LocalUDPService::restart() {
  onLoop([this] {
    // A second receive chain would share `buf_` with the first.
    if (sock_.is_open()) return;
    sock_.open(udp::v4());
    sock_.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    receiveNext();
  });
}

void LocalUDPService::sendTo(const udp::endpoint& to, std::span<const std::uint8_t> bytes) {
  std::promise<void> sent;
  asio::post(ioc_, [&] {
    boost::system::error_code ignored;
    sock_.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ignored);
    sent.set_value();
  });
  sent.get_future().wait();
}

}  // namespace testsupport
