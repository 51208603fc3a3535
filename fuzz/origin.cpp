// Origin URLs as a user or a registration reply gives them. An accepted
// origin's canonical text must parse back to itself.
#include "tunnel/origin.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto origin = tunnel::ParseOrigin(text);
  if (!origin) {
    if (origin.error().text().empty()) std::abort();
    return 0;
  }
  const std::string canonical = origin->String();
  auto again = tunnel::ParseOrigin(canonical);
  if (!again || again->String() != canonical || again->scheme != origin->scheme) std::abort();
  const std::string dial = tunnel::OriginAddress(*origin);
  if (dial.empty() || dial.find(':') == std::string::npos) std::abort();
  return 0;
}
