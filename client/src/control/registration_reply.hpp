#pragma once
// The registration exchange without its socket: the "register" message a
// client sends, and what the server's reply makes of the registration.
#include "async/error.hpp"
#include "core/config.hpp"
#include "core/registration.hpp"
#include "tunnel/message.hpp"

namespace velmora {

// The "register" message; after a reconnect `current` carries the identity
// the server handed out before.
tunnel::Message registerMessage(const config& cfg, const registration& current);

// Checks a reply to "register" and takes it over into `next`, which starts
// as a copy of the current registration (everything but the UDP channel
// set-up and the session tasks), logging the public address on success. The
// first failing check gives the error; `next` is then not to be published.
async::Error applyRegistration(const config& cfg, registration& next, const tunnel::Message& reply);

}  // namespace velmora
