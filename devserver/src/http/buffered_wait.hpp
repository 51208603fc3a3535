#pragma once
// A buffered request waiting for the client's "http_response": the control
// session delivers the reply on its own loop, the public connection's task
// waits for it on another.
//
// Thread safety: every member may be called from any thread.
#include "async/signal.hpp"
#include "tunnel/message.hpp"

#include <mutex>
#include <optional>

namespace devserver {

class BufferedWait {
 public:
  // The client's reply; only the first answer counts.
  void answer(tunnel::Message reply) {
    {
      std::lock_guard g(mu_);
      if (!reply_) reply_ = std::move(reply);
    }
    done.close();
  }
  // The tunnel is gone: no reply will come.
  void abandon() { done.close(); }

  // The reply, once `done` is closed; nothing when the tunnel went away.
  std::optional<tunnel::Message> take() {
    std::lock_guard g(mu_);
    return std::move(reply_);
  }

  async::Signal done;

 private:
  std::mutex mu_;
  std::optional<tunnel::Message> reply_;
};

}  // namespace devserver
