/*
 * A repeating timer compares the progress counter with its value at the previous check and closes
 * the socket when they match, so a stall is noticed one to two limits after the last progress.
 */
#include "stall_watch.hpp"

namespace loadgen {

StallWatch::StallWatch(boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit)
    : state_(std::make_shared<State>(socket.get_executor())) {
  state_->socket = &socket;
  state_->limit = limit;
  arm(state_);
}

StallWatch::~StallWatch() {
  // Cancelling cannot recall a handler already queued with success; the null pointer stops that
  // one.
  state_->socket = nullptr;
  state_->timer.cancel();
}

void StallWatch::arm(std::shared_ptr<State> s) {
  s->timer.expires_after(s->limit);
  s->timer.async_wait([s](boost::system::error_code ec) {
    if (ec || !s->socket) return;
    if (s->progress == s->seen) {
      s->stalled = true;
      boost::system::error_code ignored;
      s->socket->close(ignored);
      return;
    }
    s->seen = s->progress;
    arm(s);
  });
}

}  // namespace loadgen
