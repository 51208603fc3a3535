// The development server's control writer against a client that does not
// keep up: the queue stops at its limit and the connection is cut, instead of
// the server buffering for that client without end.
#include "async/socket_conn.hpp"
#include "control/control_writer.hpp"
#include "run_coro.hpp"
#include "scripted_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <string>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

TEST(DevServerControlWriter, CutsOffAClientThatFallsBehind) {
  constexpr std::size_t kLimit = 16 * 1024;
  constexpr int kMessages = 200;
  const std::string line = std::string(1000, 'x') + "\n";

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  // Small kernel buffers, so what the writer holds is its own queue rather
  // than bytes the kernel took off its hands.
  tcp::socket client(ioc);
  client.open(tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(4096));
  client.connect(acceptor.local_endpoint());
  tcp::socket served = acceptor.accept();
  served.set_option(asio::socket_base::send_buffer_size(4096));

  auto writer = devserver::ControlWriter::create(async::TcpConn::create(std::move(served)), kLimit);
  // The client reads nothing while all of these are handed over.
  for (int i = 0; i < kMessages; ++i) writer->sendEncoded(line);

  auto peer = async::TcpConn::create(std::move(client));
  testsupport::runCoro(ioc, [&]() -> asio::awaitable<void> {
    std::size_t received = 0;
    char buf[16384];
    peer->setReadDeadline(async::Clock::now() + testsupport::kReplyWait);
    boost::system::error_code end;
    while (!end) {
      const auto r = co_await peer->readSome(asio::buffer(buf));
      received += r.bytes;
      end = r.ec;
    }
    EXPECT_TRUE(testsupport::closedByPeer(end)) << "read ended with " << end.message();
    EXPECT_LT(received, line.size() * kMessages);
  });
  EXPECT_TRUE(writer->overflowed());
}

}  // namespace
