#pragma once
// Which UDP channel a registration uses, and the UDP secret that goes with it.
#include "async/error.hpp"
#include "core/registration.hpp"
#include "tunnel/message.hpp"

namespace velmora {

inline constexpr std::size_t kUDPSecretSize = 32;

// Settles `publicUDPEnabled` and `udpSecret` of the registration being made
// from the "registered" reply, after it has taken over the reply's client ID
// and protocol. Fails when the server confirmed public UDP without a usable
// secret or client ID: that channel cannot run without either, and falling
// back to the legacy channel would contradict what the server agreed.
async::Error configureUDPRegistration(registration& next, const tunnel::Message& reply);

}  // namespace velmora
