#pragma once
// The client's name for the bounded reader of the control connection
// (tunnel/control_reader.hpp), which the server reads with too.
//
// Thread safety: Decode on the connection's executor, one call at a time.
#include "async/error.hpp"
#include "tunnel/control_reader.hpp"
#include "tunnel/message.hpp"

#include <boost/asio/awaitable.hpp>

namespace velmora {

class jsonReader : public tunnel::ControlReader {
 public:
  using ControlReader::ControlReader;

  boost::asio::awaitable<async::Error> Decode(tunnel::Message& msg) { return next(msg); }
};

}  // namespace velmora
