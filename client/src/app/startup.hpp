#pragma once
// Start-up: reads the command line, answers the version query, checks the
// local address, protocol, origin URL, origin CA file and connector address,
// and fills the client configuration. Nothing here touches the network or exits:
// the caller (main) writes the texts and ends the process, so every check
// can be driven in-process.
#include "core/config.hpp"
#include "platform/command_line.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr const char* kDefaultServer = "connect.velmora.dev:8882";


// The -version answer: one compact JSON line, newline included.
std::string versionReport();

// The positional arguments without empty ones and without anything that
// looks like the program's own path (some launchers repeat it).
std::vector<std::string> normalizedArgs(const std::vector<std::string>& args, std::string_view programPath);

// What start-up asks of the machine; tests replace it.
struct startupPlatform {
  std::function<std::string()> hostName;
  std::function<bool()> stdoutIsConsole;
  // The process environment; unset reads as an empty environment.
  std::function<std::optional<std::string>(const std::string&)> environment = {};

  static startupPlatform system();
};

// The part of an argument the process should no longer show once it has
// been read.
using platform::argumentTail;

struct startupResult {
  // Set when start-up went through: the settings the client runs with.
  std::optional<config> settings;
  // Otherwise the process ends with this status after writing the texts.
  int exitStatus = 0;
  std::string standardOutput;  // the version report
  std::string standardError;   // the flag parser's error line and usage
  std::string fatalMessage;    // a log line; non-empty only with status 1
  // Where the command line holds the token, to be overwritten.
  std::vector<argumentTail> secrets;
};

// `argv` is the whole argument vector, program path first.
startupResult startup(const std::vector<std::string>& argv, const startupPlatform& platform = startupPlatform::system());

}  // namespace velmora
