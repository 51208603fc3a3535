#pragma once
// Public connections that were announced to a client with "proxy" and wait
// for the client's data connection. Whoever takes an entry out of the table
// (the matching data connection, the time limit, a "proxy_error" or the
// server's stop) owns its socket from then on; the table's lock makes that
// hand-over happen exactly once.
//
// Thread safety: every member may be called from any thread.
#include "core/claim_table.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace devserver {

class PendingTable {
 public:
  // Who may claim a waiting connection: the proxy key and client id of the
  // tunnel that announced it.
  using Owner = ClaimOwner;

  // Files `sock` under `id`; it is closed when nobody claims it within
  // `timeout`, or at once after closeAll.
  void add(std::string id, Owner owner, boost::asio::ip::tcp::socket sock, std::chrono::milliseconds timeout);

  // The socket waiting under `id` when `key` and `clientId` are its owner's;
  // otherwise nothing, and the entry keeps waiting for the right claimant.
  std::optional<boost::asio::ip::tcp::socket> claim(std::string_view id, std::string_view key,
                                                    std::string_view clientId);

  // Closes the connection waiting under `id` if tunnel `tunnelId` announced it.
  bool drop(std::uint64_t tunnelId, std::string_view id);

  void closeAll();
  std::size_t size() const;

 private:
  struct Entry {
    explicit Entry(boost::asio::ip::tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
    boost::asio::ip::tcp::socket sock;
    boost::asio::steady_timer timer;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  static void retire(const EntryPtr& e, bool closeSocket);

  ClaimTable<Entry> entries_;
};

}  // namespace devserver
