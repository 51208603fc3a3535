#pragma once
// Keep-alive pings on the legacy UDP channel.
#include "core/client.hpp"

namespace velmora {

// Stops the ping task, if one runs. Safe at any time and from any task;
// takes `udpCtrlMu` only.
void stopUDPPing(client& c);

}  // namespace velmora
