#pragma once
#include "async/error.hpp"

#include <string>

namespace velmora {

// The whole content of a file. Failures read "open PATH: reason" or
// "read PATH: reason" with the system's reason in lower case
// ("open /x/y.pem: no such file or directory").
async::Result<std::string> readWholeFile(const std::string& path);

}  // namespace velmora
