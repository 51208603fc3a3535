#pragma once
// Buffered HTTP requests: a whole request carried inside one control message
// and answered with one whole response. Both bodies are held in memory and
// limited to 10 MiB each.
#include "tunnel/message.hpp"
#include "core/client.hpp"
#include "core/registration.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

// Each body, request and response, may be this long and no longer.
inline constexpr std::size_t kBufferedBodyLimit = 10 * 1024 * 1024;

// Each request runs in a task of the client's own, on a connection loop, and
// outlives the session it came in on.
//
// Serves one request against the origin of the registration it arrived
// under, over a fresh origin connection; the "http_response" it sends is its
// only result. The reply goes through the control writer the client holds
// when the reply is ready, which after a reconnect is the new session's.
//
// `admitted` is the request's place in the queue of buffered requests,
// taken where the message was read (empty when the queue was full): taken
// there, before the hop to a connection loop, a flood of requests cannot
// pile up bodies in handlers waiting to run.
boost::asio::awaitable<void> handleHTTPRequest(client& c, registrationPtr reg, tunnel::Message msg,
                                               std::optional<bufferedSlots::pass> admitted);

// One error reply: the status and the text as a text/plain body. A failed
// send is ignored and no counter moves.
boost::asio::awaitable<void> sendHTTPError(client& c, std::string id, int statusCode, std::string text);

// The inspector's replay: serves `msg` as a buffered request against the
// origin of the current registration, with the same rules and limits, and
// sends nothing to the server. The answer is captured as a replay entry of
// `replayOf`; returns its ID (0 without capture).
boost::asio::awaitable<std::uint64_t> replayHTTPRequest(client& c, tunnel::Message msg, std::uint64_t replayOf);

}  // namespace velmora
