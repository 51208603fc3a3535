#include "platform/console_output.hpp"

#include "platform/wide_text.hpp"

#include <windows.h>

#include <algorithm>

namespace velmora::platform {

namespace {

// A console takes UTF-16: our texts are UTF-8, and the console's own code
// page is whatever the user's system uses, so bytes written as they are
// would turn every Vietnamese letter into noise.
bool writeConsole(HANDLE h, std::string_view text) {
  const std::wstring wide = wideFromUTF8(text);
  const wchar_t* p = wide.data();
  std::size_t left = wide.size();
  while (left > 0) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 16384));
    if (!WriteConsoleW(h, p, chunk, &n, nullptr) || n == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// Files and pipes get the bytes unchanged: UTF-8, and a line ends in LF
// alone, as a reader of the version report or a log file expects.
bool writeBytes(HANDLE h, std::string_view text) {
  while (!text.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
    if (!WriteFile(h, text.data(), chunk, &n, nullptr) || n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

bool writeHandle(DWORD which, std::string_view text) {
  const HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) return writeConsole(h, text);
  return writeBytes(h, text);
}

}  // namespace

bool writeStdout(std::string_view text) { return writeHandle(STD_OUTPUT_HANDLE, text); }

bool writeStderr(std::string_view text) { return writeHandle(STD_ERROR_HANDLE, text); }

}  // namespace velmora::platform
