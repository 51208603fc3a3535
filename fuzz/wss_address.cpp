// Connector addresses as given on the command line. An accepted address's
// canonical URL must parse back to the same address.
#include "transport/wss_address.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto addr = velmora::parseWSSAddress(text);
  if (!addr) return 0;
  if (!velmora::isWSSAddress(text)) std::abort();
  auto again = velmora::parseWSSAddress(addr->url);
  if (!again || again->url != addr->url || again->host != addr->host || again->port != addr->port ||
      again->path != addr->path) {
    std::abort();
  }
  return 0;
}
