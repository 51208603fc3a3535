#pragma once
// The client's event loops, and the one place that decides which of them
// runs each task:
//
// | task                                             | runs on                   | why                                      |
// |--------------------------------------------------|---------------------------|------------------------------------------|
// | supervisor, connectControl, receiveLoop,         | the control loop          | the control connection has a loop of its |
// | heartbeatLoop, trafficLoop, closeControl,        |                           | own, so bulk copying never delays a ping |
// | handlers the receive loop runs in place          |                           | or the handling of "proxy"               |
// | handleProxy and both copy tasks of its pair,     | a connection loop, handed | a pair's sockets, timers and coroutines  |
// | buffered HTTP requests, HTTP streams,            | out in turn               | stay on one single-threaded loop: no     |
// | UDP channels and their sessions                  |                           | thread hops, no strands, no wake-ups     |
// | displayLoop, key reader, signal watcher          | the terminal loop         | keys and signals are served even while   |
// |                                                  |                           | the console is stalled                   |
// | writing frames and log lines                     | the console writer's      | the only thread that may block on a slow |
// |                                                  | thread (console())        | or stopped terminal; others hand over    |
// | the metrics endpoint (VELMORA_METRICS_ADDR) and  | the monitor loop, made    | it only reads the client's atomics and   |
// | every scrape, with its /proc reads               | only when it is enabled   | snapshots: a slow or hostile scraper     |
// |                                                  |                           | waits on this loop and no other          |
// | the inspector (VELMORA_INSPECT): its page, API,  | the monitor loop          | readers of the capture store, like a     |
// | event streams and the wait for a replay          |                           | scrape; a page left open costs no tunnel |
// |                                                  |                           | loop anything                            |
// | capture into the inspector's store, and a        | the loop of the task that | the forwarding task owns its entry and   |
// | replay's exchange with the origin                | forwards (a replay: a     | is its only writer; the store's lock is  |
// |                                                  | connection loop, as a     | held for an insert or a copy of pointers |
// |                                                  | buffered request)         | only, never across an await or a write   |
//
// Each loop is run by exactly one thread (async::IoPool), so a task's
// coroutines never run on two threads at once and need no strand.
//
// The service of a session (control/service.hpp) keeps its state on one
// executor and touches it only there; a message from the control loop hops
// onto it first. The TCP and HTTP services live on the control loop (their
// state, the table of streams, changes once per message, never per byte);
// each UDP channel lives on a connection loop with all of its sockets. No
// state of a service is guarded by a lock.
//
// Thread safety: the executors may be taken from any thread; start, drain
// and stop from the owning thread.
#include "async/io_pool.hpp"
#include "core/console_writer.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

namespace velmora {

class runtime {
 public:
  // At least one connection loop.
  explicit runtime(unsigned connectionLoops = defaultConnectionLoops());
  ~runtime();
  runtime(const runtime&) = delete;
  runtime& operator=(const runtime&) = delete;

  boost::asio::any_io_executor control();
  boost::asio::any_io_executor terminal();
  // Makes the monitor loop; before start(). Without it there is no such
  // loop and no thread for it.
  void enableMonitor();
  boost::asio::any_io_executor monitor();
  // The connection loops in turn, for each new forwarded connection.
  boost::asio::any_io_executor connection();
  // Standard output and standard error while the loops run.
  consoleWriter& console() { return console_; }

  // Runs every loop on a thread of its own; log lines go through the
  // console writer from now on.
  void start();
  // Lets the loops run out of work and joins them. False when a task was
  // still alive after `timeout`; the loops are then stopped, dropping it.
  bool drain(std::chrono::milliseconds timeout);
  // Stops the loops, dropping queued handlers, and joins them. Idempotent.
  void stop();

  // One connection loop per core.
  static unsigned defaultConnectionLoops();

 private:
  template <class F>
  void eachLoop(F f) {
    f(control_);
    f(terminal_);
    f(connections_);
    if (monitor_) f(*monitor_);
  }

  consoleWriter console_;
  async::IoPool control_{1};
  async::IoPool terminal_{1};
  async::IoPool connections_;
  std::unique_ptr<async::IoPool> monitor_;
};

}  // namespace velmora
