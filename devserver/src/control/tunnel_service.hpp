#pragma once
// What one protocol adds to a registered control session: its part of the
// "registered" reply, the tasks that serve its public side, the control
// messages it accepts and its tear-down. The session keeps registration, the
// pings and the connection; it owns its service and calls every member on
// the control connection's executor, in the order declared here.
//
// The base class serves a protocol that has nothing of its own yet: the
// tunnel registers and answers pings, and that is all.
#include "async/error.hpp"
#include "control/handler_table.hpp"
#include "tunnel/message.hpp"

#include <string>

namespace devserver {

class TunnelService {
 public:
  virtual ~TunnelService() = default;

  // Adds this protocol's fields to the reply. An error refuses the
  // registration with the error's text.
  virtual async::Error open(tunnel::Message& reply) {
    (void)reply;
    return {};
  }

  // What the registration's log line says after the client's address.
  virtual std::string describe() const { return {}; }

  // Starts the service's tasks once the reply is on its way.
  virtual void start() {}

  // The control messages of this protocol, by type.
  const HandlerTable& handlers() const { return handlers_; }

  // The control connection has ended: stop taking new public work. Work
  // already handed to the client runs on, since the client may reconnect
  // while it does.
  virtual void shutdown() {}

 protected:
  HandlerTable handlers_;
};

}  // namespace devserver
