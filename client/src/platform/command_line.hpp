#pragma once
// The program's arguments as UTF-8 texts, the program path first.
#include <string>
#include <vector>

namespace velmora::platform {

// Where the system hands main() its arguments in a legacy code page
// (Windows), they are read again from the system in full Unicode.
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace velmora::platform
