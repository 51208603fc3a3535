#include "platform/console_terminal.hpp"

#include "platform/console_terminal_detail.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace velmora::platform {

namespace {

// Plain storage and lock-free flags only: restoreTerminal runs inside signal
// handlers and exit hooks, where locks and allocation are off limits.
std::atomic<bool> screenArmed{false};
char screenText[64];
std::size_t screenTextLen = 0;
std::once_flag exitHookOnce;

// A frame being written and the hand-back exclude each other without a
// lock: each side announces itself, then looks at the other (sequentially
// consistent, so at least one of them sees the other). A frame that sees
// the hand-back is not written; a hand-back that sees a frame on its way
// waits for it, so the frame cannot land over the shell after the panel
// is gone.
std::atomic<bool> frameBeingWritten{false};
std::atomic<bool> screenHandedBack{false};

// A terminal that stopped taking output keeps its frame writer waiting
// forever; the hand-back waits this long for it, then goes ahead.
constexpr std::chrono::milliseconds kLastFrameWait(250);

void waitForFrameBeingWritten() {
  const auto giveUp = std::chrono::steady_clock::now() + kLastFrameWait;
  while (frameBeingWritten.load() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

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
  screenHandedBack.store(false);
  screenArmed.store(true);
}

void writePanelFrame(const std::function<bool(std::string_view)>& out, std::string_view frame) {
  frameBeingWritten.store(true);
  if (!screenHandedBack.load()) out(frame);
  frameBeingWritten.store(false);
}

void restoreTerminal() {
  restoreKeyMode();
  if (screenArmed.exchange(false)) {
    screenHandedBack.store(true);
    waitForFrameBeingWritten();
    detail::writeScreenText(screenText, screenTextLen);
    detail::panelOutputOff();
  }
}

void disarmScreenRestore() {
  if (screenArmed.exchange(false)) detail::panelOutputOff();
}

}  // namespace velmora::platform
