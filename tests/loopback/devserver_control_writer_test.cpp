// The control writer with a queue limit, as the development server uses it,
// against a client that does not keep up: the queue stops at its limit and
// the connection is cut, instead of the server buffering for that client
// without end.
#include "async/socket_conn.hpp"
#include "conn_pair.hpp"
#include "run_coro.hpp"
#include "scripted_client.hpp"
#include "tunnel/control_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace asio = boost::asio;

namespace {

TEST(DevServerControlWriter, CutsOffAClientThatFallsBehind) {
  constexpr std::size_t kLimit = 16 * 1024;
  constexpr int kMessages = 200;
  const std::string line = std::string(1000, 'x') + "\n";

  asio::io_context ioc;
  auto [client, served] = testsupport::connectSockets(ioc);
  // Small kernel buffers, so what the writer holds is its own queue rather
  // than bytes the kernel took off its hands.
  client.set_option(asio::socket_base::receive_buffer_size(4096));
  served.set_option(asio::socket_base::send_buffer_size(4096));

  auto writer = std::make_shared<tunnel::ControlWriter>(async::TcpConn::create(std::move(served)),
                                                        std::chrono::seconds(10), kLimit);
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
