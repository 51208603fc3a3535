#include "platform/stop_signals.hpp"

#include <csignal>

namespace velmora::platform {

stopSignals::stopSignals(boost::asio::any_io_executor ex) : set_(std::move(ex)) {
  // Error codes, not exceptions: a signal we cannot catch keeps its default
  // action, which still ends the process.
  boost::system::error_code ec;
  set_.add(SIGINT, ec);
  set_.add(SIGTERM, ec);
#ifdef SIGBREAK
  set_.add(SIGBREAK, ec);
#endif
}

}  // namespace velmora::platform
