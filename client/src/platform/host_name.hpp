#pragma once
#include <string>

namespace velmora {

// The machine's host name, or an empty text when it cannot be read.
std::string hostName();

}  // namespace velmora
