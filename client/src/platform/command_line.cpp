#include "platform/command_line.hpp"

#ifdef _WIN32
#include "platform/wide_text.hpp"

#include <windows.h>

#include <shellapi.h>
#endif

namespace velmora::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
#ifdef _WIN32
  int n = 0;
  if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n)) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) args.push_back(utf8FromWide(wide[i]));
    LocalFree(wide);
    return args;
  }
#endif
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace velmora::platform
