#pragma once
// The public UDP channel: authenticated, encrypted frames to the server, and
// its sessions toward the local UDP service.
//
// Thread safety: every member may be called from any task.
#include "core/registration.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>

namespace velmora {

struct publicUDPClient;

class publicUDPChannel {
 public:
  // Detaches the channel, shuts it down and waits for its tasks. Safe when
  // there is none; the tear-down calls it once, the failed registration too.
  boost::asio::awaitable<void> shutdown();

  // Sessions open now, for the dashboard.
  std::size_t sessionCount();

  std::mutex mu;
  std::shared_ptr<publicUDPClient> publicUDP;
};

}  // namespace velmora
