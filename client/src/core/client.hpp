#pragma once
// The running client: what lives as long as the process. Everything with a
// shorter life has a home of its own: start-up settings in `config`, what a
// registration decided in an immutable `registration` snapshot, what one
// control connection owns in its `controlSession`.
//
// Thread safety: `cfg` is written by start-up only and read freely; `reg`
// and `session` are swapped whole under a lock of their own; the counters are atomics; `tasks`
// is safe from any thread.
#include "async/shared_slot.hpp"
#include "async/task_group.hpp"
#include "core/config.hpp"
#include "core/control_health.hpp"
#include "core/counters.hpp"
#include "core/registration.hpp"
#include "core/buffered_slots.hpp"
#include "core/pair_budget.hpp"
#include "core/log.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmora {

class captureStore;
class controlSession;
class runtime;

struct client {
  config cfg;
  // Null until the first registration: then the identity is the config's.
  async::SharedSlot<const registration> reg;
  // The latest registered control session, until the next one replaces it;
  // null before the first.
  async::SharedSlot<controlSession> session;
  counters stats;
  // Registration state for the metrics endpoint, kept by the supervisor.
  controlHealth health;
  // 1 once a stop was asked for (q, ESC or a signal).
  std::atomic<std::uint32_t> exitFlag{0};
  // Tasks that outlive the session that started them (forwarded connections,
  // buffered HTTP requests); main joins them before the loops go.
  async::TaskGroup tasks{logLine};
  // Bounds the buffered HTTP requests held at once, across sessions.
  bufferedSlots bufferedRequests;
  // Bounds the descriptors forwarded TCP pairs hold, across sessions; sized
  // from the open-file limit as it stands when the client is made (main
  // raises it first).
  pairBudget pairDescriptors{pairBudget::forThisProcess()};
  // The inspector's capture (VELMORA_INSPECT): null when it is off, and
  // then the forwarding tasks capture nothing. Set before the loops run.
  std::shared_ptr<captureStore> inspector;
  // The event loops; start-up leaves it unset and main or a test rig sets it
  // before anything runs.
  runtime* loops = nullptr;
};

// The current registration, or the identity start-up gave before there is
// one. Tasks that outlive a reconnect take this once and keep it.
registrationPtr currentRegistration(const client& c);

// Where each kind of task runs (see runtime.hpp).
boost::asio::any_io_executor controlExecutor(const client& c);
boost::asio::any_io_executor connectionExecutor(const client& c);
boost::asio::any_io_executor terminalExecutor(const client& c);

}  // namespace velmora
