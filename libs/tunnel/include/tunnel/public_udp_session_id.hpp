#pragma once
// Which session IDs the public UDP channel takes: a UUID in its 36-character
// text form or exactly 32 hexadecimal digits, either case. An ID becomes part
// of every frame and a key of the session map, so anything else is refused
// before a socket is opened for it. Both ends hold sessions by these IDs.
#include <string_view>

namespace tunnel {

bool validPublicUDPSessionID(std::string_view id);

}  // namespace tunnel
