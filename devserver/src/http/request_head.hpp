#pragma once
// The head of the first request on a public HTTP connection, read as raw
// bytes: a streamed tunnel must receive exactly what the public peer sent,
// so the head is only looked at (for its Host) and never rewritten.
#include "core/server_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace devserver {

// Largest request head the front accepts, as the client accepts from an origin.
inline constexpr std::size_t kHeadLimit = 64 * 1024;

enum class HeadStatus { complete, tooLarge, ended };

// Reads until `bytes` holds a whole request head (and maybe more). `ended`
// covers a peer that left, stalled past the read limit, or a server stop.
boost::asio::awaitable<HeadStatus> readHead(StatePtr st, std::shared_ptr<boost::asio::ip::tcp::socket> sock,
                                            std::shared_ptr<std::string> bytes);

// Where the head in `bytes` ends (after its blank line); npos while incomplete.
std::size_t headEnd(std::string_view bytes);

// The Host field of a complete request head; nothing when the head does not
// parse as an HTTP/1 request or names no host.
std::optional<std::string> hostOfHead(std::string_view head);

}  // namespace devserver
