#pragma once
// A row of the receive loop's dispatch table. Each feature supplies the rows
// of the messages it serves; the receive loop matches types byte for byte.
#include "tunnel/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string_view>

namespace velmora {

struct client;
class controlSession;

// Runs in the receive loop: the next message is read only when it returns,
// so a handler whose work may take long starts a task of its own.
using controlHandler = boost::asio::awaitable<void> (*)(client&, std::shared_ptr<controlSession>, tunnel::Message);

struct controlHandlerRow {
  std::string_view type;
  controlHandler handle;
};

using controlHandlerRows = std::span<const controlHandlerRow>;

}  // namespace velmora
