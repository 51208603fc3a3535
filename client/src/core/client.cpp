/*
 * Picks the registration in force and the executor for each kind of task; `loops` must be set
 * first.
 */
#include "core/client.hpp"

#include "core/runtime.hpp"

namespace velmora {

registrationPtr currentRegistration(const client& c) {
  // A single load, so a concurrent swap cannot come between test and return.
  if (auto r = c.reg.load()) return r;
  return std::make_shared<const registration>(initialRegistration(c.cfg));
}

boost::asio::any_io_executor controlExecutor(const client& c) { return c.loops->control(); }

boost::asio::any_io_executor connectionExecutor(const client& c) { return c.loops->connection(); }

boost::asio::any_io_executor terminalExecutor(const client& c) { return c.loops->terminal(); }

}  // namespace velmora
