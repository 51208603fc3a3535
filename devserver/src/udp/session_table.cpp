/*
 * Sessions live in byId_, while byPeer_ maps a peer's address to an ID, so a lookup by address
 * takes two steps and add() and remove() must change both maps together.
 */
#include "udp/session_table.hpp"

namespace devserver {

UDPSession* SessionTable::byId(const std::string& id) {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : &it->second;
}

UDPSession* SessionTable::byPeer(const boost::asio::ip::udp::endpoint& peer) {
  auto it = byPeer_.find(peer);
  return it == byPeer_.end() ? nullptr : byId(it->second);
}

UDPSession& SessionTable::add(std::string id, const boost::asio::ip::udp::endpoint& peer,
                              async::Clock::time_point now) {
  // Copied here first, because id is moved from below.
  byPeer_[peer] = id;
  auto& s = byId_[id];
  s.id = std::move(id);
  s.peer = peer;
  s.lastActive = now;
  return s;
}

void SessionTable::remove(const std::string& id) {
  auto it = byId_.find(id);
  if (it == byId_.end()) return;
  // The peer address is read from the session, so this must precede erasing it.
  byPeer_.erase(it->second.peer);
  byId_.erase(it);
}

std::vector<std::string> SessionTable::idleSince(async::Clock::time_point cutoff) const {
  std::vector<std::string> out;
  for (const auto& [id, s] : byId_) {
    if (s.lastActive <= cutoff) out.push_back(id);
  }
  return out;
}

void SessionTable::clear() {
  byId_.clear();
  byPeer_.clear();
}

}  // namespace devserver
