#include "platform/console_terminal.hpp"

#include "platform/console_terminal_detail.hpp"

#include <windows.h>

#include <atomic>
#include <cstdlib>

namespace velmora::platform {

namespace {

std::atomic<bool> outputModeChanged{false};
DWORD savedOutputMode = 0;

// How long the hand-back waits for a console that holds its output.
constexpr DWORD kScreenTextWaitMs = 250;

struct screenWrite {
  const char* p;
  std::size_t n;
};

DWORD WINAPI writeHeldScreenText(void* arg) {
  const auto* job = static_cast<const screenWrite*>(arg);
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  const char* p = job->p;
  std::size_t n = job->n;
  while (n > 0) {
    DWORD w = 0;
    if (!WriteFile(h, p, static_cast<DWORD>(n), &w, nullptr) || w == 0) break;
    p += w;
    n -= w;
  }
  return 0;
}

}  // namespace

namespace detail {

// A console in selection mode (a click in its window with QuickEdit on)
// holds every write until the user lets go, which would hold the process's
// exit with it. The write runs on a thread of its own and the hand-back
// waits a quarter second at most; a write still held then ends with the
// process.
void writeScreenText(const char* p, std::size_t n) {
  static screenWrite job;  // the thread may outlive this call
  job = {p, n};
  const HANDLE t = CreateThread(nullptr, 0, writeHeldScreenText, &job, 0, nullptr);
  if (t == nullptr) {
    writeHeldScreenText(&job);
    return;
  }
  WaitForSingleObject(t, kScreenTextWaitMs);
  CloseHandle(t);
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
