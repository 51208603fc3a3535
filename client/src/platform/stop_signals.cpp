#include "platform/stop_signals.hpp"

#include <csignal>

#ifdef _WIN32
#include <windows.h>

#include <mutex>
#endif

namespace velmora::platform {

#ifdef _WIN32

namespace {

// Windows tells a console program about Ctrl-C, Ctrl-Break and a closing
// console through console events, not signals. Each becomes the signal the
// C runtime would raise for it (a closing console becomes terminate), which
// the signal set then delivers like any other.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      std::raise(SIGINT);
      return TRUE;
    case CTRL_BREAK_EVENT:
      std::raise(SIGBREAK);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      std::raise(SIGTERM);
      // Returning lets Windows end the process at once; waiting here gives
      // the orderly stop its chance. Windows itself ends the wait after a
      // few seconds.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

std::mutex consoleEventsMu;
int consoleEventUsers = 0;

}  // namespace

stopSignals::consoleEvents::consoleEvents() {
  std::lock_guard lock(consoleEventsMu);
  if (consoleEventUsers++ == 0) SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

stopSignals::consoleEvents::~consoleEvents() {
  std::lock_guard lock(consoleEventsMu);
  if (--consoleEventUsers == 0) SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

#else

stopSignals::consoleEvents::consoleEvents() = default;
stopSignals::consoleEvents::~consoleEvents() = default;

#endif

stopSignals::stopSignals(boost::asio::any_io_executor ex) : set_(std::move(ex)) {
  // Error codes, not exceptions: a signal we cannot catch keeps its default
  // action, which still ends the process.
  boost::system::error_code ec;
  set_.add(SIGINT, ec);
  set_.add(SIGTERM, ec);
#ifdef SIGHUP
  // A closed terminal window or a lost session: the terminal may still be
  // there to be handed back, and the process ends in order either way.
  set_.add(SIGHUP, ec);
#endif
#ifdef SIGBREAK
  set_.add(SIGBREAK, ec);
#endif
  events_.emplace();
}

}  // namespace velmora::platform
