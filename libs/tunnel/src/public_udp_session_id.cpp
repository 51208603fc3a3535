/*
 * Accepts a session ID in either of two spellings, told apart by length: 36-character hyphenated
 * UUID text, or 32 bare hex digits of either case.
 */
#include "tunnel/public_udp_session_id.hpp"

#include "tunnel/uuid.hpp"

#include <algorithm>

namespace tunnel {

bool validPublicUDPSessionID(std::string_view id) {
  if (id.size() == 36) return IsUUIDText(id);
  if (id.size() != 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace tunnel
