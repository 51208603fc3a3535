#pragma once
// The UDP sessions of one tunnel: one per public peer address, known to the
// client by a server-chosen ID. A session's first datagrams wait here until
// the client has the session, because a datagram that outruns its "udp_open"
// would find nothing at the client and be lost.
//
// Thread safety: none; the tunnel's relay uses it from the UDP loop only.
#include "async/stream_conn.hpp"

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace devserver {

struct UDPSession {
  std::string id;
  boost::asio::ip::udp::endpoint peer;
  async::Clock::time_point lastActive;
  bool open = false;  // the client has it: datagrams go straight through
  std::deque<std::vector<std::uint8_t>> waiting;
};

class SessionTable {
 public:
  // Datagrams held for a session the client has not opened yet; a peer
  // that sends more before then loses the newest, as a full queue would.
  static constexpr std::size_t kMaxWaiting = 64;

  UDPSession* byId(const std::string& id);
  UDPSession* byPeer(const boost::asio::ip::udp::endpoint& peer);
  UDPSession& add(std::string id, const boost::asio::ip::udp::endpoint& peer, async::Clock::time_point now);
  void remove(const std::string& id);
  // IDs of the sessions with no traffic since `cutoff`.
  std::vector<std::string> idleSince(async::Clock::time_point cutoff) const;
  std::size_t size() const { return byId_.size(); }
  void clear();

 private:
  std::unordered_map<std::string, UDPSession> byId_;
  std::map<boost::asio::ip::udp::endpoint, std::string> byPeer_;
};

}  // namespace devserver
