#include "tcp/pending_table.hpp"

#include "core/secrets.hpp"

#include <boost/asio/post.hpp>

#include <vector>

namespace devserver {

namespace asio = boost::asio;

void PendingTable::add(std::string id, Owner owner, asio::ip::tcp::socket sock, std::chrono::milliseconds timeout) {
  auto e = std::make_shared<Entry>(std::move(owner), std::move(sock));
  // Armed before the entry is visible, so a claim can only ever cancel a
  // wait that has already started.
  e->timer.expires_after(timeout);
  std::weak_ptr<Entry> weak = e;
  e->timer.async_wait([this, weak, id](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    if (take(id, [&](const EntryPtr& found) { return found == self; })) retire(self, true);
  });
  {
    std::lock_guard g(mu_);
    if (!closed_) {
      entries_.emplace(std::move(id), std::move(e));
      return;
    }
  }
  retire(e, true);
}

template <class Accept>
PendingTable::EntryPtr PendingTable::take(std::string_view id, Accept accept) {
  std::lock_guard g(mu_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end() || !accept(it->second)) return nullptr;
  EntryPtr e = std::move(it->second);
  entries_.erase(it);
  return e;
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
  auto e = take(id, [&](const EntryPtr& found) {
    // Both checks always run, so the time taken says nothing about which failed.
    const bool keyOk = constantTimeEquals(found->owner.key, key);
    const bool clientOk = found->owner.clientId == clientId;
    return keyOk && clientOk;
  });
  if (!e) return std::nullopt;
  std::optional<asio::ip::tcp::socket> out(std::move(e->sock));
  retire(e, false);
  return out;
}

bool PendingTable::drop(std::uint64_t tunnelId, std::string_view id) {
  auto e = take(id, [&](const EntryPtr& found) { return found->owner.tunnelId == tunnelId; });
  if (!e) return false;
  retire(e, true);
  return true;
}

void PendingTable::closeAll() {
  std::vector<EntryPtr> all;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    for (auto& [id, e] : entries_) all.push_back(std::move(e));
    entries_.clear();
  }
  for (auto& e : all) retire(e, true);
}

std::size_t PendingTable::size() const {
  std::lock_guard g(mu_);
  return entries_.size();
}

}  // namespace devserver
