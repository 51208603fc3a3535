#pragma once
// Which handler a control message goes to, by its type: one row per type a
// session or a protocol's service accepts. A type without a row is skipped,
// as a peer that speaks a newer protocol expects.
//
// Thread safety: filled before the session reads its first message, then
// only read, by the session's own task.
#include "tunnel/message.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace devserver {

class HandlerTable {
 public:
  using Handler = std::function<void(const tunnel::Message&)>;

  HandlerTable() = default;
  HandlerTable(std::initializer_list<std::pair<std::string, Handler>> rows) : rows_(rows) {}

  // Runs the row for the message's type; false when there is none.
  bool dispatch(const tunnel::Message& msg) const;

 private:
  // A handful of rows: a scan is as fast as a hash and keeps their order.
  std::vector<std::pair<std::string, Handler>> rows_;
};

}  // namespace devserver
