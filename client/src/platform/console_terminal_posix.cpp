#include "platform/console_terminal.hpp"

#include "platform/console_terminal_detail.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstddef>

namespace velmora::platform {

namespace {

std::atomic<bool> keyModeOn{false};
termios savedMode{};

}  // namespace

namespace detail {

// A terminal whose output is stopped (Ctrl-S, a frozen remote session)
// would hold a plain write, and with it the process's exit, for as long as
// it stays stopped. The text goes out through a non-blocking description of
// its own, opened afresh, so the flags standard output shares with the
// shell stay as they are, and waits for room no longer than a quarter second:
// the text is the cursor and screen handed back, not worth a hung exit.
// Only calls safe in a signal handler.
constexpr int kScreenTextWaitMs = 250;

long monotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Opened again only when it is a terminal (a character device): a file
// opened afresh would be written from its start.
int ownTerminalDescriptor() {
  struct stat st{};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
  return ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

void writeScreenText(const char* p, std::size_t n) {
  int fd = ownTerminalDescriptor();
  const bool ownFd = fd >= 0;
  // Otherwise (no /proc, not a terminal) standard output itself, still
  // waited on no longer than the bound while it has no room.
  if (!ownFd) fd = STDOUT_FILENO;
  const long giveUp = monotonicMs() + kScreenTextWaitMs;
  while (n > 0) {
    const long left = giveUp - monotonicMs();
    if (left <= 0) break;
    pollfd ready{fd, POLLOUT, 0};
    const int r = ::poll(&ready, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    const ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
    } else if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    } else {
      break;
    }
  }
  if (ownFd) ::close(fd);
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
