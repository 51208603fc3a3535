#include "platform/command_line.hpp"

#ifdef _WIN32
#include "platform/command_line_split.hpp"
#include "platform/wide_text.hpp"

#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#endif

#include <cstring>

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

void hideArgumentTails(int argc, char** argv, const std::vector<argumentTail>& tails) {
  for (const auto& t : tails) {
    // The C runtime's copy: only this process reads it, but a crash dump
    // would show it.
    if (t.arg < static_cast<std::size_t>(argc) && argv[t.arg] != nullptr) {
      char* a = argv[t.arg];
      const std::size_t n = std::strlen(a);
      for (std::size_t i = t.offset; i < n; ++i) a[i] = 'x';
    }
#ifdef _WIN32
    // The system's buffers: the wide one in the process parameters is what
    // process lists read; the narrow one is a copy made at start.
    if (wchar_t* w = GetCommandLineW()) maskArgumentTail(w, std::wcslen(w), t.arg, t.offset, L'x');
    if (char* a = GetCommandLineA()) maskArgumentTail(a, std::strlen(a), t.arg, t.offset, 'x');
#endif
  }
}

}  // namespace velmora::platform
