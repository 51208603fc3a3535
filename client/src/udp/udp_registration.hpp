#pragma once
// Which UDP channel a registration uses, and the UDP secret that goes with it.
#include "async/error.hpp"
#include "core/client.hpp"
#include "tunnel/message.hpp"

namespace velmora {

inline constexpr std::size_t kUDPSecretSize = 32;

// Settles `publicUDPEnabled` and `udpSecret` for the control session from the
// "registered" reply, after registration has taken over the reply's client
// ID and protocol. Fails when the server confirmed public UDP without a
// usable secret or client ID: that channel cannot run without either, and
// falling back to the legacy channel would contradict what the server agreed.
async::Error configureUDPRegistration(client& c, const tunnel::Message& reply);

}  // namespace velmora
