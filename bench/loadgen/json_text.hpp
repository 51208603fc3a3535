#pragma once
// A string as a JSON string literal, for the one-line reports.
#include "tunnel/json_text.hpp"

#include <string>
#include <string_view>

namespace loadgen {

inline std::string jsonQuote(std::string_view s) {
  std::string out;
  tunnel::AppendJSONString(out, s);
  return out;
}

}  // namespace loadgen
