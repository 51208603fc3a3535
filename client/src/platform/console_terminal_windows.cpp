#include "platform/console_terminal.hpp"

#include "platform/console_terminal_detail.hpp"

#include <windows.h>

#include <atomic>
#include <cstdlib>

namespace velmora::platform {

namespace {

std::atomic<bool> outputModeChanged{false};
DWORD savedOutputMode = 0;

}  // namespace

namespace detail {

void writeScreenText(const char* p, std::size_t n) {
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  while (n > 0) {
    DWORD w = 0;
    if (!WriteFile(h, p, static_cast<DWORD>(n), &w, nullptr) || w == 0) return;
    p += w;
    n -= w;
  }
}

// A Windows console shows escape sequences as text unless asked to read
// them. The mode belongs to the console, which the shell that started us
// shares, so it goes back as it was when the panel closes.
void panelOutputOn() {
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (outputModeChanged.load() || !GetConsoleMode(h, &mode)) return;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return;
  savedOutputMode = mode;
  if (SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) outputModeChanged.store(true);
}

void panelOutputOff() {
  if (outputModeChanged.exchange(false)) SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), savedOutputMode);
}

}  // namespace detail

// A console has no foreground process group: every process attached to it
// may read its input.
bool stdinIsForegroundTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

// Keys are read as console input events, which are never echoed and arrive
// one at a time whatever the input mode is, and Ctrl-C still raises its
// event: there is nothing to change.
bool enterKeyMode() { return stdinIsForegroundTerminal(); }

void restoreKeyMode() {}

void endBySignal(int signo) {
  restoreTerminal();
  // The status a console program ended by Ctrl-C or a closed console has.
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  std::_Exit(128 + signo);
}

}  // namespace velmora::platform
