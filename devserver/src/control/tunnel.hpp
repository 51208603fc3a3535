#pragma once
// One registered tunnel: what its control session handed out, shared with
// the tasks that announce work to it.
#include "tunnel/control_writer.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace devserver {

// A client that stops reading for this long is cut off, so the queue of a
// dead client cannot grow without end.
inline constexpr std::chrono::seconds kControlWriteTimeout{10};

struct Tunnel {
  std::uint64_t id = 0;  // tells tunnels apart even when clients reuse a client id
  std::string key;       // proxy key: data connections must present it
  std::string clientId;
  std::string protocol;
  std::vector<std::string> capabilities;  // as the client announced them
  // As the client asked for them in "register"; the "http" service settles them.
  std::string subdomain;
  std::string localURL;
  std::shared_ptr<tunnel::ControlWriter> writer;
};

using TunnelPtr = std::shared_ptr<const Tunnel>;

}  // namespace devserver
