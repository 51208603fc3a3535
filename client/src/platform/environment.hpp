#pragma once
// The process's environment, as UTF-8. The client reads only its own
// VELMORA_ settings from it.
#include <optional>
#include <string>

namespace velmora::platform {

// The value of `name`; absent when it is not set.
std::optional<std::string> environmentValue(const std::string& name);

}  // namespace velmora::platform
