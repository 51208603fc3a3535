#pragma once
// The client's name for the writer of the control connection
// (tunnel/control_writer.hpp), which the server writes with too: every task
// that sends a control message goes through the one writer of the current
// connection, from whichever loop it runs on.
//
// Thread safety: Encode may be called from any number of tasks at once.
#include "async/error.hpp"
#include "async/stream_conn.hpp"
#include "tunnel/control_writer.hpp"
#include "tunnel/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

namespace velmora {

class jsonWriter : public tunnel::ControlWriter {
 public:
  using ControlWriter::ControlWriter;

  // Writes one message; returns the write error, if any (a time-out when
  // the deadline passed first). A failed write closes the connection.
  boost::asio::awaitable<async::Error> Encode(const tunnel::Message& msg) {
    return asyncSend(msg, boost::asio::use_awaitable);
  }
};

// The writer of a control connection, each message bounded by `writeTimeout`.
inline std::shared_ptr<jsonWriter> newJSONWriter(async::StreamConnPtr conn, std::chrono::nanoseconds writeTimeout) {
  return std::make_shared<jsonWriter>(std::move(conn), writeTimeout);
}

}  // namespace velmora
