#include "tcp/pending_table.hpp"

#include <boost/asio/post.hpp>

#include <vector>

namespace devserver {

namespace asio = boost::asio;

void PendingTable::add(std::string id, Owner owner, asio::ip::tcp::socket sock, std::chrono::milliseconds timeout) {
  auto e = std::make_shared<Entry>(std::move(sock));
  // Armed before the entry is visible, so a claim can only ever cancel a
  // wait that has already started.
  e->timer.expires_after(timeout);
  std::weak_ptr<Entry> weak = e;
  e->timer.async_wait([this, weak, id](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    if (entries_.remove(id, self)) retire(self, true);
  });
  if (!entries_.add(std::move(id), std::move(owner), e)) retire(e, true);
}

void PendingTable::retire(const EntryPtr& e, bool closeSocket) {
  // The timer and the socket belong to the entry's executor; the post also
  // keeps the entry alive until its timer has let go of it.
  asio::post(e->timer.get_executor(), [e, closeSocket] {
    e->timer.cancel();
    if (closeSocket) {
      boost::system::error_code ec;
      e->sock.close(ec);
    }
  });
}

std::optional<asio::ip::tcp::socket> PendingTable::claim(std::string_view id, std::string_view key,
                                                         std::string_view clientId) {
  auto e = entries_.claim(id, key, clientId);
  if (!e) return std::nullopt;
  std::optional<asio::ip::tcp::socket> out(std::move(e->sock));
  retire(e, false);
  return out;
}

bool PendingTable::drop(std::uint64_t tunnelId, std::string_view id) {
  auto e = entries_.drop(tunnelId, id);
  if (!e) return false;
  retire(e, true);
  return true;
}

void PendingTable::closeAll() {
  for (auto& e : entries_.closeAll()) retire(e, true);
}

std::size_t PendingTable::size() const { return entries_.size(); }

}  // namespace devserver
