#pragma once
// Session count of the public UDP channel, for the dashboard.
#include <cstddef>

namespace velmora {

struct publicUDPClient;

// Number of sessions the channel holds now. Takes the channel's own lock, so
// call it with no other client lock held.
std::size_t publicUDPSessionCount(publicUDPClient& channel);

}  // namespace velmora
