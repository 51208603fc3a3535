/*
 * Runs a client against scripted peers and captures its log. The constructor installs the log sink
 * before it starts the loops, so early lines are caught; the sink appends under logMu_ and wakes
 * the waiting helpers. drain() lets the client's tasks, its loops and the peer loop finish in that
 * order, and the destructor calls it if the test has not.
 */
#include "client_rig.hpp"

#include "core/log.hpp"
#include "log_lines.hpp"

#include <algorithm>

namespace testsupport {

ClientRig::ClientRig() : loops_(2) {
  c.loops = &loops_;
  c.cfg.limits.heartbeat = std::chrono::hours(1);
  c.cfg.limits.trafficTick = std::chrono::milliseconds(20);
  velmora::setLogSink([this](std::string_view line) {
    std::string s(hasLogPrefix(line) ? line.substr(kLogPrefixSize) : line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    {
      std::lock_guard g(logMu_);
      lines_.push_back(std::move(s));
    }
    logCv_.notify_all();
  });
  loops_.start();
  // The guard keeps run() from returning while the peer loop has no work yet.
  peersWork_.emplace(peers_.get_executor());
  peersThread_ = std::thread([this] { peers_.run(); });
}

ClientRig::~ClientRig() {
  if (!drained_) {
    EXPECT_TRUE(drain()) << "tasks were left behind";
  }
  // The client outlives the loops (frames they destroy may still reach it),
  // but the sockets it holds must go first: each deregisters from its loop
  // when it is destroyed.
  c.session.store(nullptr);
  // The sink captures this, so it is removed before the log members are destroyed.
  velmora::setLogSink(nullptr);
}

void ClientRig::run(boost::asio::any_io_executor ex, boost::asio::awaitable<void> body,
                    std::chrono::milliseconds timeout) {
  auto f = boost::asio::co_spawn(ex, std::move(body), boost::asio::use_future);
  // After a timeout the future is left alone, since get() would block on a body that may never
  // finish.
  if (f.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "test coroutine did not finish in time";
    stopAll();
    return;
  }
  // Rethrows into the test an exception that escaped the body.
  f.get();
}

std::vector<std::string> ClientRig::lines() {
  std::lock_guard g(logMu_);
  return lines_;
}

std::vector<std::string> ClientRig::linesExcept(const std::string& noise) {
  auto out = lines();
  std::erase(out, noise);
  return out;
}

bool ClientRig::logged(const std::string& line) {
  std::lock_guard g(logMu_);
  return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

bool ClientRig::waitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  std::unique_lock lock(logMu_);
  return logCv_.wait_for(lock, timeout,
                         [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
}

std::optional<std::string> ClientRig::waitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(logMu_);
  std::optional<std::string> found;
  logCv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.rfind(prefix, 0) == 0) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::uint16_t ClientRig::registeredPort(std::size_t n, std::chrono::milliseconds timeout) {
  std::vector<std::string> found;
  eventually(
      [&] {
        // Each poll rereads the whole log, so earlier matches are dropped first; n = 1 needs two
        // registration lines.
        found.clear();
        for (const auto& l : lines()) {
          if (l.rfind(kRegistered, 0) == 0) found.push_back(l.substr(kRegistered.size()));
        }
        return found.size() > n;
      },
      timeout);
  return found.size() > n ? static_cast<std::uint16_t>(std::stoi(found[n])) : 0;
}

bool ClientRig::drain(std::chrono::milliseconds timeout) {
  drained_ = true;
  // Forwarded connections outlive their session, but not the test: one
  // still copying here is a task left behind. It is then ended the way the
  // program ends them at exit, so the loops can stop.
  c.tasks.close();
  bool ended = c.tasks.joinFor(timeout);
  if (!ended) c.tasks.stop();
  // drain() stands left of && so that it runs even when the tasks failed to end; each stage gets
  // the full timeout.
  ended = loops_.drain(timeout) && ended;
  // Without the guard, run() returns once the peers' work is done, and that is what makes
  // stopped() true.
  peersWork_.reset();
  ended = eventually([this] { return peers_.stopped(); }, timeout) && ended;
  peers_.stop();
  if (peersThread_.joinable()) peersThread_.join();
  return ended;
}

void ClientRig::stopAll() {
  loops_.stop();
  peers_.stop();
}

boost::asio::awaitable<async::Error> serveOneSession(velmora::client& c) {
  auto connected = co_await velmora::connectControl(c);
  if (!connected) co_return connected.error();
  async::Error lost = co_await velmora::receiveLoop(c, *connected);
  // Teardown follows whatever error the receive loop returned; lost is kept so that closing cannot
  // replace the reason.
  co_await velmora::closeControl(c, *connected);
  co_return lost;
}

}  // namespace testsupport
