#include "platform/console_terminal.hpp"

#include "platform/console_terminal_detail.hpp"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace velmora::platform {

namespace {

std::atomic<bool> keyModeOn{false};
termios savedMode{};

}  // namespace

namespace detail {

void writeScreenText(const char* p, std::size_t n) {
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
}

// A terminal interprets escape sequences in any mode.
void panelOutputOn() {}
void panelOutputOff() {}

}  // namespace detail

bool stdinIsForegroundTerminal() {
  return ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

bool enterKeyMode() {
  if (keyModeOn.load() || !stdinIsForegroundTerminal()) return false;
  termios mode{};
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) return false;
  savedMode = mode;
  detail::hookProcessExit();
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

void restoreKeyMode() {
  if (keyModeOn.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
}

void endBySignal(int signo) {
  restoreTerminal();
  std::signal(signo, SIG_DFL);
  std::raise(signo);
  // Reached only when the default action does not end the process.
  std::_Exit(128 + signo);
}

}  // namespace velmora::platform
