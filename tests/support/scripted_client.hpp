#pragma once
// A scripted client for tests of the development server: raw TLS to the
// server's port and messages through the codec, so a test says message by
// message (or byte by byte) what the client does, including what a real
// client never would. The public peers of a tunnel are plain TCP.
//
// Thread safety: a client and its connections are used from the one
// io_context thread the test runs.
#include "async/error.hpp"
#include "async/socket_conn.hpp"
#include "tunnel/message.hpp"
#include "tunnel/message_codec.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace testsupport {

// A reply that takes longer is a failure, not slowness.
inline constexpr std::chrono::milliseconds kReplyWait{2000};

// The first line of an HTTP stream's data connection.
tunnel::Message streamHello(const std::string& streamKey, const std::string& clientId, const std::string& id);

// A "register" as the client program sends it, for a "tcp" tunnel unless
// told otherwise.
tunnel::Message registerMessage(std::string token = "", std::string clientId = "", std::string protocol = "tcp");
// The first line of a data connection.
tunnel::Message proxyHello(const std::string& key, const std::string& clientId, const std::string& id);

// One connection of the scripted client to the server.
struct ScriptedClientConn {
  async::StreamConnPtr conn;  // TLS, or a connector WebSocket over TLS
  std::string presentedPin;  // of the certificate the server showed
  tunnel::Decoder dec;

  boost::asio::awaitable<bool> send(const tunnel::Message& m);
  boost::asio::awaitable<bool> sendRaw(std::string bytes);
  boost::asio::awaitable<async::Result<tunnel::Message>> next(std::chrono::milliseconds within = kReplyWait);
};

class ScriptedClient {
 public:
  ScriptedClient(boost::asio::io_context& ioc, std::uint16_t serverPort) : ioc_(ioc), port_(serverPort) {}

  // A TLS connection to the server, handshake done; the pin is recorded,
  // not checked.
  boost::asio::awaitable<std::optional<ScriptedClientConn>> dial();

  // A connector WebSocket to the server's port: TLS, then the opening
  // request for `path` with "Authorization: Bearer <bearer>" (and the client
  // id header when one is given). A refused upgrade fails with a text that
  // names the HTTP status.
  boost::asio::awaitable<async::Result<ScriptedClientConn>> dialConnector(std::string bearer,
                                                                          std::string clientId = "",
                                                                          std::string path = "/_connector/wss");

  // A registered control connection and the server's reply; a reply other
  // than "registered" fails the test. Over the connector the bearer token
  // is the registration's token, as the client program sends it.
  boost::asio::awaitable<std::pair<ScriptedClientConn, tunnel::Message>> registered(
      tunnel::Message reg = registerMessage(), bool overConnector = false);

  // A public peer of a tunnel.
  boost::asio::awaitable<std::shared_ptr<async::TcpConn>> connectPublic(std::uint16_t port);

 private:
  boost::asio::io_context& ioc_;
  std::uint16_t port_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};  // verify_none: pins are compared by hand
};


// Reads until `n` bytes arrived or the stream ended or stalled.
boost::asio::awaitable<std::string> readBytes(async::StreamConn& c, std::size_t n,
                                              std::chrono::milliseconds within = kReplyWait);

// The error that ends the next read: eof or a reset when the server closed
// the connection, timed_out when it left it open.
boost::asio::awaitable<boost::system::error_code> endOf(async::StreamConn& c,
                                                        std::chrono::milliseconds within = kReplyWait);

bool closedByPeer(boost::system::error_code ec);

// Results of co_await are kept in locals, never awaited inside a condition
// or a macro argument: GCC 12 miscompiles some of those.
boost::asio::awaitable<void> expectClosed(async::StreamConn& c, const char* what,
                                          std::chrono::milliseconds within = kReplyWait);
boost::asio::awaitable<void> expectBytes(async::StreamConn& c, const std::string& want, const char* what);

}  // namespace testsupport
