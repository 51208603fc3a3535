#pragma once
// Work a control connection announced to its client and that waits, under an
// id, for the client to come back for it: a public TCP connection waiting for
// its data connection, a public HTTP connection waiting for its stream, a
// buffered request waiting for its response. Whoever takes an entry out of
// the table (the claimant, a time limit, an error report, the server's stop)
// owns it from then on; the table's lock makes that hand-over happen once.
//
// Thread safety: every member may be called from any thread.
#include "tunnel/constant_time.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace devserver {

// Who may claim an entry: the tunnel that announced it, by the secret it was
// handed (a proxy key or a stream key) and its client id.
struct ClaimOwner {
  std::uint64_t tunnelId = 0;
  std::string key;
  std::string clientId;
};

template <class T>
class ClaimTable {
 public:
  using Ptr = std::shared_ptr<T>;

  // Files `item` under `id`. False once closeAll ran, or when the id is
  // taken: the caller keeps `item`.
  bool add(std::string id, ClaimOwner owner, Ptr item) {
    std::lock_guard g(mu_);
    if (closed_) return false;
    return entries_.try_emplace(std::move(id), Entry{std::move(owner), std::move(item)}).second;
  }

  // The entry under `id` when `key` and `clientId` are its owner's;
  // otherwise nothing, and the entry keeps waiting for the right claimant.
  Ptr claim(std::string_view id, std::string_view key, std::string_view clientId) {
    return take(id, [&](const Entry& e) {
      // Both checks always run, so the time taken says nothing about which failed.
      const bool keyOk = tunnel::ConstantTimeEquals(e.owner.key, key);
      const bool clientOk = e.owner.clientId == clientId;
      return keyOk && clientOk;
    });
  }

  // The entry under `id` if tunnel `tunnelId` announced it.
  Ptr drop(std::uint64_t tunnelId, std::string_view id) {
    return take(id, [&](const Entry& e) { return e.owner.tunnelId == tunnelId; });
  }

  // Every entry tunnel `tunnelId` announced.
  std::vector<Ptr> dropAll(std::uint64_t tunnelId) {
    std::vector<Ptr> out;
    std::lock_guard g(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.owner.tunnelId != tunnelId) {
        ++it;
        continue;
      }
      out.push_back(std::move(it->second.item));
      it = entries_.erase(it);
    }
    return out;
  }

  // Takes out exactly `item`, which its waiter gives up on; false when
  // someone else took it first.
  bool remove(std::string_view id, const Ptr& item) {
    return take(id, [&](const Entry& e) { return e.item == item; }) != nullptr;
  }

  // Empties the table and refuses later adds.
  std::vector<Ptr> closeAll() {
    std::vector<Ptr> all;
    std::lock_guard g(mu_);
    closed_ = true;
    for (auto& [id, e] : entries_) all.push_back(std::move(e.item));
    entries_.clear();
    return all;
  }

  std::size_t size() const {
    std::lock_guard g(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    ClaimOwner owner;
    Ptr item;
  };

  template <class Accept>
  Ptr take(std::string_view id, Accept accept) {
    std::lock_guard g(mu_);
    auto it = entries_.find(std::string(id));
    if (it == entries_.end() || !accept(it->second)) return nullptr;
    Ptr item = std::move(it->second.item);
    entries_.erase(it);
    return item;
  }

  mutable std::mutex mu_;
  // Heterogeneous lookup would save a copy of the id per claim; not worth
  // a custom hasher at these rates.
  std::unordered_map<std::string, Entry> entries_;
  bool closed_ = false;
};

}  // namespace devserver
