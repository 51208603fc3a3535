/*
 * Looks a variable up with getenv and copies its value out; set but empty differs from absent.
 */
#include "platform/environment.hpp"

#include <cstdlib>

namespace velmora::platform {

std::optional<std::string> environmentValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace velmora::platform
