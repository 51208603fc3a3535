/*
 * Scans the rows in order and runs the first whose type matches the message's.
 */
#include "control/handler_table.hpp"

namespace devserver {

bool HandlerTable::dispatch(const tunnel::Message& msg) const {
  for (const auto& [type, handler] : rows_) {
    if (type == msg.Type) {
      handler(msg);
      return true;
    }
  }
  return false;
}

}  // namespace devserver
