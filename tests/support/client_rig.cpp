#include "client_rig.hpp"

#include "core/log.hpp"
#include "log_lines.hpp"

#include <algorithm>

namespace testsupport {

ClientRig::ClientRig() {
  c.executor = ioc_.get_executor();
  velmora::setLogSink([this](std::string_view line) {
    std::string s(hasLogPrefix(line) ? line.substr(kLogPrefixSize) : line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    {
      std::lock_guard g(logMu_);
      lines_.push_back(std::move(s));
    }
    logCv_.notify_all();
  });
  work_.emplace(ioc_.get_executor());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

ClientRig::~ClientRig() {
  if (!drained_) {
    EXPECT_TRUE(drain()) << "tasks were left behind";
  }
  // The record outlives the event loop (frames the loop destroys may still
  // reach it), but the sockets and timers it holds must go first: each
  // deregisters from its loop when it is destroyed.
  c.control.reset();
  c.enc.reset();
  c.dec.reset();
  c.webStreams.clear();
  c.udpSessions.clear();
  c.udpConn.reset();
  c.publicUDP.reset();
  c.udpPingTicker.reset();
  velmora::setLogSink(nullptr);
}

void ClientRig::run(boost::asio::any_io_executor ex, boost::asio::awaitable<void> body,
                    std::chrono::milliseconds timeout) {
  auto f = boost::asio::co_spawn(ex, std::move(body), boost::asio::use_future);
  if (f.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "test coroutine did not finish in time";
    ioc_.stop();
    return;
  }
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

bool ClientRig::drain(std::chrono::milliseconds timeout) {
  drained_ = true;
  work_.reset();
  const bool ended = eventually([this] { return ioc_.stopped(); }, timeout);
  if (!ended) ioc_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  return ended;
}

boost::asio::awaitable<async::Error> serveOneSession(velmora::client& c, velmora::sessionTiming timing) {
  if (auto err = co_await velmora::connectControl(c, timing)) co_return err;
  async::Error lost = co_await velmora::receiveLoop(c);
  co_await velmora::closeControl(c);
  co_return lost;
}

velmora::sessionTiming quietTiming() {
  velmora::sessionTiming t;
  t.heartbeat = std::chrono::hours(1);
  t.trafficTick = std::chrono::milliseconds(20);
  return t;
}

}  // namespace testsupport
