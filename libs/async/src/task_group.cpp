/*
 * Waits a bounded time for the group's workers to end, and reports exceptions that escaped a task.
 */
#include "async/task_group.hpp"

#include <cstdio>
#include <future>
#include <memory>
#include <string>

namespace async {

bool TaskGroup::joinFor(std::chrono::steady_clock::duration limit) {
  // Shared with the parked handler, which may run after a wait that gave up.
  auto allEnded = std::make_shared<std::promise<void>>();
  auto ended = allEnded->get_future();
  workers_.wait([allEnded](boost::system::error_code) { allEnded->set_value(); });
  // This blocks the calling thread, so it must not be one the workers need to finish.
  return ended.wait_for(limit) == std::future_status::ready;
}

void TaskGroup::logEscaped(const std::exception_ptr& escaped) const {
  std::string line = "task ended by an exception: ";
  try {
    // Rethrowing is how the stored exception's type and text are reached.
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    line += e.what();
  } catch (...) {
    line += "not a standard exception";
  }
  if (log_) {
    log_(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace async
