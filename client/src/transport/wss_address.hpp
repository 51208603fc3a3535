#pragma once
// Validation of a WebSocket connector address, wss://host[:port]/_connector/wss.
#include "async/error.hpp"

#include <string>
#include <string_view>

namespace velmora {

struct wssAddress {
  std::string host;  // without brackets, lower-cased
  std::string port;  // "443" when the URL names none
  std::string path;  // always "/_connector/wss"
  std::string url;   // canonical text to open: "wss://" host[:port] path
};

async::Result<wssAddress> parseWSSAddress(std::string_view text);

// True when `text` names the WebSocket connector transport: its scheme is
// "wss" in any letter case.
bool isWSSAddress(std::string_view text);

}  // namespace velmora
