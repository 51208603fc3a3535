#pragma once
// What one control session serves for the kind of tunnel it registered: TCP
// pairs, HTTP requests and streams, the legacy UDP channel or the public one.
// The kind is chosen once, when the registration reply has been taken
// (makeTunnelService); nothing in the session asks for it again.
//
// A service keeps its state on an executor of its own (runtime.hpp): the
// session reaches it only through the members below, which hop there
// first, so that state needs no lock.
#include "async/error.hpp"
#include "tunnel/message.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace velmora {

struct client;
class controlSession;

class tunnelService {
 public:
  explicit tunnelService(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  virtual ~tunnelService() = default;
  tunnelService(const tunnelService&) = delete;
  tunnelService& operator=(const tunnelService&) = delete;

  const boost::asio::any_io_executor& executor() const { return ex_; }

  // The kind's set-up once the reply has been taken; an error fails the
  // registration, which then runs abandon().
  boost::asio::awaitable<async::Error> open();
  // Serves one message of a type the session does not serve itself; false
  // when this kind has no such message. The receive loop reads the next
  // message only once this returns.
  boost::asio::awaitable<bool> serve(tunnel::Message msg);
  // The kind's part of the tear-down, after the control connection has
  // closed: every task of the service has ended when this returns.
  boost::asio::awaitable<void> close();
  // What a failed registration leaves: nothing a later attempt could trip
  // over.
  boost::asio::awaitable<void> abandon();

 protected:
  virtual boost::asio::awaitable<async::Error> onOpen();
  virtual boost::asio::awaitable<bool> onMessage(tunnel::Message& msg) = 0;
  virtual boost::asio::awaitable<void> onClose();
  virtual boost::asio::awaitable<void> onAbandon();

 private:
  boost::asio::any_io_executor ex_;
};

using tunnelServicePtr = std::shared_ptr<tunnelService>;

// The service for what `s` registered as (its `reg`). Defined with the
// kinds themselves, above the control folder.
tunnelServicePtr makeTunnelService(client& c, controlSession& s);

}  // namespace velmora
