#include "platform/console_terminal.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>

#ifndef _WIN32
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace velmora::platform {

namespace {

// Plain storage and lock-free flags only: restoreTerminal runs inside signal
// handlers and exit hooks, where locks and allocation are off limits.
std::atomic<bool> screenArmed{false};
char screenText[64];
std::size_t screenTextLen = 0;
std::once_flag exitHookOnce;

#ifndef _WIN32
std::atomic<bool> keyModeOn{false};
termios savedMode{};
#endif

void restoreAtExit() { restoreTerminal(); }

// Both ways out that run hooks: exit() and quick_exit(), the latter being
// how a process leaves without destroying statics under running threads.
void hookProcessExit() {
  std::call_once(exitHookOnce, [] {
    std::atexit(restoreAtExit);
    std::at_quick_exit(restoreAtExit);
  });
}

void writeAll(const char* p, std::size_t n) {
#ifdef _WIN32
  std::fwrite(p, 1, n, stdout);
  std::fflush(stdout);
#else
  while (n > 0) {
    const ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
#endif
}

}  // namespace

#ifdef _WIN32

bool stdinIsForegroundTerminal() { return false; }
bool enterKeyMode() { return false; }

#else

bool stdinIsForegroundTerminal() {
  return ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

bool enterKeyMode() {
  if (keyModeOn.load() || !stdinIsForegroundTerminal()) return false;
  termios mode{};
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) return false;
  savedMode = mode;
  hookProcessExit();
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  // Marked on before the change, so a signal in between still restores.
  keyModeOn.store(true);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) {
    keyModeOn.store(false);
    return false;
  }
  return true;
}

#endif

void armScreenRestore(std::string_view text) {
  hookProcessExit();
  screenTextLen = std::min(text.size(), sizeof screenText - 1);
  std::memcpy(screenText, text.data(), screenTextLen);
  screenArmed.store(true);
}

void restoreTerminal() {
  restoreKeyMode();
  if (screenArmed.exchange(false)) writeAll(screenText, screenTextLen);
}

void restoreKeyMode() {
#ifndef _WIN32
  if (keyModeOn.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
#endif
}

void disarmScreenRestore() { screenArmed.store(false); }

void endBySignal(int signo) {
  restoreTerminal();
  std::signal(signo, SIG_DFL);
  std::raise(signo);
  // Reached only when the default action does not end the process.
  std::_Exit(128 + signo);
}

}  // namespace velmora::platform
