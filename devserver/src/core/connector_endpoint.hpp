#pragma once
// The connector endpoint on the server's TLS port: a client that cannot
// reach a raw TLS port opens a WebSocket at "/_connector/wss" instead, and
// its binary messages carry the same byte stream (a control connection or
// a data connection) that a TLS connection would.
#include "async/stream_conn.hpp"
#include "core/server_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace devserver {

inline constexpr std::string_view kConnectorPath = "/_connector/wss";

struct ConnectorConn {
  async::StreamConnPtr conn;  // the WebSocket as a byte stream
  std::string bearer;         // the opening request's bearer token
};

// Reads the opening request from `tls`, whose first bytes `alreadyRead`
// were taken off it, and accepts the WebSocket. What is not an upgrade to
// the connector path is answered with an HTTP error and gets nothing.
// Runs on the connection's executor, under its read deadline.
boost::asio::awaitable<std::optional<ConnectorConn>> acceptConnector(async::StreamConnPtr tls,
                                                                     std::string alreadyRead);

}  // namespace devserver
