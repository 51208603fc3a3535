#pragma once
// The program's arguments as UTF-8 texts, the program path first.
#include <cstddef>
#include <string>
#include <vector>

namespace velmora::platform {

// Where the system hands main() its arguments in a legacy code page
// (Windows), they are read again from the system in full Unicode.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// From byte `offset` to the end of argument `arg` (0 is the program path),
// as commandLineArguments numbers them.
struct argumentTail {
  std::size_t arg = 0;
  std::size_t offset = 0;
};

// Overwrites these parts of the command line where other processes read it
// (the argument memory on Linux, /proc/PID/cmdline; the process's
// command-line buffer on Windows), the way database clients hide a password
// given on the command line. The characters become 'x'; the arguments keep
// their number and length.
void hideArgumentTails(int argc, char** argv, const std::vector<argumentTail>& tails);

}  // namespace velmora::platform
