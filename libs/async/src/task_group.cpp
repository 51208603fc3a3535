#include "async/task_group.hpp"

#include <future>
#include <memory>

namespace async {

bool TaskGroup::joinFor(std::chrono::steady_clock::duration limit) {
  // Shared with the parked handler, which may run after a wait that gave up.
  auto allEnded = std::make_shared<std::promise<void>>();
  auto ended = allEnded->get_future();
  workers_.wait([allEnded](boost::system::error_code) { allEnded->set_value(); });
  return ended.wait_for(limit) == std::future_status::ready;
}

}  // namespace async
