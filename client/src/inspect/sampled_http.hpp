#pragma once
// Reading the first bytes of an HTTP stream, as a tap kept them, into a
// request or a response: the head, and as much of the body as the sample
// holds, without its transfer coding. Pure: the same sample always gives
// the same result, whatever the stream did after it.
#include "inspect/capture_entry.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

struct sampledMessage {
  bool headComplete = false;
  std::string method;  // requests
  std::string target;  // requests
  int status = 0;      // responses
  capturedHeaders headers;
  std::string body;          // decoded, as far as the sample goes
  bool bodyComplete = false;  // the whole body is in `body`
  // For a message whose connection then carried another protocol (an
  // upgrade): the bytes of the sample after the head.
  std::string after;
};

// `ended`: the sample holds everything its direction carried, so a body
// delimited by the end of the connection is whole.
sampledMessage parseSampledRequest(std::string_view sample, bool ended);
sampledMessage parseSampledResponse(std::string_view sample, bool ended, bool answersHead);

// "websocket" for a switch to WebSocket, "event-stream" for an event
// stream, else empty.
std::string upgradeOf(const sampledMessage& response);

}  // namespace velmora
