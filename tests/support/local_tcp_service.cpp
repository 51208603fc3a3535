#include "local_tcp_service.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>
#include <string_view>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One connection's loop. Callbacks rather than coroutines keep the helper
// usable from tests that do not build with coroutine support in mind.
struct Session : std::enable_shared_from_this<Session> {
  Session(std::shared_ptr<tcp::socket> s, LocalTcpService::Mode m, std::atomic<std::uint64_t>& rx,
          std::atomic<std::int64_t>& open)
      : sock(std::move(s)), mode(m), received(rx), openCount(open) {}
  // Balances the increment made on accept, once the last callback holding the session is gone.
  ~Session() { openCount.fetch_sub(1); }

  void start() {
    if (mode != LocalTcpService::Mode::bannerFirst) return readNext();
    asio::async_write(*sock, asio::buffer(std::string_view(LocalTcpService::kBanner)),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (ec) return self->end();
                        // Closes only the sending side: the client sees the end of the stream
                        // after the banner, but what it sends is still read and counted.
                        self->sock->shutdown(tcp::socket::shutdown_send, ec);
                        self->readNext();
                      });
  }

  void readNext() {
    sock->async_read_some(asio::buffer(buf), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      self->received.fetch_add(n);
      if (self->mode == LocalTcpService::Mode::answerAtEnd) {
        self->seen.append(self->buf.data(), n);
        // Only an orderly end from the peer brings the answer; other errors just close.
        if (ec == asio::error::eof) return self->answer();
      }
      if (ec) return self->end();
      if (self->mode != LocalTcpService::Mode::echo) return self->readNext();
      // The next read waits for this write, because both use the same buffer.
      asio::async_write(*self->sock, asio::buffer(self->buf.data(), n),
                        [self](boost::system::error_code wec, std::size_t) {
                          if (wec) return self->end();
                          self->readNext();
                        });
    });
  }
  void answer() {
    asio::async_write(*sock, asio::buffer(seen), [self = shared_from_this()](boost::system::error_code, std::size_t) {
      self->end();
    });
  }
  void end() {
    boost::system::error_code ignored;
    sock->close(ignored);
  }

  std::shared_ptr<tcp::socket> sock;
  LocalTcpService::Mode mode;
  std::atomic<std::uint64_t>& received;
  std::atomic<std::int64_t>& openCount;
  std::array<char, 32 * 1024> buf{};
  std::string seen;
};

}  // namespace

LocalTcpService::LocalTcpService(Mode mode)
    : mode_(mode), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  // Queued before the thread starts, as `run()` would return at once with no work.
  acceptNext();
  thread_ = std::thread([this] { ioc_.run(); });
}

LocalTcpService::~LocalTcpService() {
  ioc_.stop();
  thread_.join();
}

void LocalTcpService::acceptNext() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
    if (ec) return;
    accepted_.fetch_add(1);
    open_.fetch_add(1);
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    auto sock = std::make_shared<tcp::socket>(std::move(s));
    {
      std::lock_guard g(mu_);
      // Drops sockets already gone, so the list does not grow with every connection ever made.
      std::erase_if(socks_, [](const auto& w) { return w.expired(); });
      socks_.push_back(sock);
    }
    std::make_shared<Session>(sock, mode_, received_, open_)->start();
    acceptNext();
  });
}

void LocalTcpService::closeConnections() {
  // Posted because a socket must not be used from two threads at once; the call returns without
  // waiting for the closes.
  asio::post(ioc_, [this] {
    std::lock_guard g(mu_);
    for (auto& w : socks_) {
      if (auto s = w.lock()) {
        boost::system::error_code ignored;
        s->close(ignored);
      }
    }
  });
}

void LocalTcpService::stopListening() {
  // Waits until the listener is closed, so it must not be called from the service's own thread.
  // Accepted connections carry on.
  asio::post(ioc_, asio::use_future([this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  })).wait();
}

}  // namespace testsupport
