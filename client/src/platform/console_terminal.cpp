#include "platform/console_terminal.hpp"

#include "platform/console_terminal_detail.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace velmora::platform {

namespace {

// Plain storage and lock-free flags only: restoreTerminal runs inside signal
// handlers and exit hooks, where locks and allocation are off limits.
std::atomic<bool> screenArmed{false};
char screenText[64];
std::size_t screenTextLen = 0;
std::once_flag exitHookOnce;

void restoreAtExit() { restoreTerminal(); }

}  // namespace

namespace detail {

// Both ways out that run hooks: exit() and quick_exit(), the latter being
// how a process leaves without destroying statics under running threads.
void hookProcessExit() {
  std::call_once(exitHookOnce, [] {
    std::atexit(restoreAtExit);
#if !defined(_WIN32) || defined(_UCRT)
    // MinGW's default C runtime (msvcrt) has no quick_exit to hook.
    std::at_quick_exit(restoreAtExit);
#endif
  });
}

}  // namespace detail

void armScreenRestore(std::string_view text) {
  detail::hookProcessExit();
  screenTextLen = std::min(text.size(), sizeof screenText - 1);
  std::memcpy(screenText, text.data(), screenTextLen);
  detail::panelOutputOn();
  screenArmed.store(true);
}

void restoreTerminal() {
  restoreKeyMode();
  if (screenArmed.exchange(false)) {
    detail::writeScreenText(screenText, screenTextLen);
    detail::panelOutputOff();
  }
}

void disarmScreenRestore() {
  if (screenArmed.exchange(false)) detail::panelOutputOff();
}

}  // namespace velmora::platform
