#include "dashboard/dashboard.hpp"

#include "core/control_escape.hpp"
#include "dashboard/dashboard_keys.hpp"
#include "platform/console_output.hpp"
#include "platform/console_terminal.hpp"
#include "platform/key_input.hpp"
#include "platform/stop_signals.hpp"
#include "platform/time_of_day.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdio>

namespace velmora {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kBar = "\033[1m\033[96m||\033[0m  ";
constexpr std::string_view kBorderStart = "\033[1m\033[96m";
constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kBlue = "\033[34m";
constexpr std::string_view kMagenta = "\033[35m";
constexpr std::string_view kCyan = "\033[36m";

std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

// Every value the server or the user chose is drawn through here, so this is
// where their control characters become visible escapes instead of acting on
// the terminal.
std::string labelledRow(std::string_view label, std::string_view value, std::string_view colour) {
  std::string padded(label);
  if (padded.size() < 9) padded.append(9 - padded.size(), ' ');
  std::string out(kBar);
  out += ' ';
  out += padded;
  out += " : ";
  out += colour;
  out += escapeControls(value);
  out += kReset;
  return out;
}

std::string publicAddressText(const frameInputs& in) {
  if (in.protocol == "http") {
    if (!in.subdomain.empty()) return "https://" + in.subdomain + "." + in.baseDomain;
    return "https://" + in.baseDomain;
  }
  if (trimSpace(in.publicHost).empty()) return "pending...";
  return in.publicHost;
}

// The objects of one control connection, held by value so a reconnect that
// replaces the client's fields cannot pull them from under the task.
struct dashboardHandles {
  std::shared_ptr<async::LatestQueue<trafficStats>> statusCh;
  std::shared_ptr<async::LatestQueue<std::chrono::nanoseconds>> pingCh;
  std::shared_ptr<async::Signal> quit;
  std::shared_ptr<async::Signal> done;
  async::StreamConnPtr control;
};

// The key reader and the signal watcher live exactly as long as the panel:
// the panel closes `stop` and waits for both before it gives the terminal
// back, so neither reads a terminal that is no longer in key mode.
struct helperTasks {
  async::Signal stop;
  async::WorkerCounter running;
};

asio::awaitable<void> readQuitKeys(client& c, async::StreamConnPtr control, std::shared_ptr<helperTasks> helpers,
                                   std::unique_ptr<platform::keyInput> keys, std::chrono::nanoseconds escapeWait,
                                   async::WorkerGuard) {
  quitKeyDecoder decoder;
  std::array<char, 64> buf;
  asio::steady_timer escapeTimer(co_await asio::this_coro::executor);
  bool escapePending = false;
  for (;;) {
    keyVerdict verdict = keyVerdict::none;
    async::IoResult io;
    if (!escapePending) {
      auto r = co_await (helpers->stop.wait(kTok) || keys->readSome(asio::buffer(buf)));
      if (r.index() == 0) co_return;
      io = std::get<1>(r);
    } else {
      escapeTimer.expires_after(escapeWait);
      auto r = co_await (helpers->stop.wait(kTok) || keys->readSome(asio::buffer(buf)) ||
                         escapeTimer.async_wait(kTok));
      if (r.index() == 0) co_return;
      if (r.index() == 2) {
        if (std::get<0>(std::get<2>(r))) co_return;
        verdict = decoder.escapeTimedOut();
      } else {
        io = std::get<1>(r);
      }
    }
    if (verdict == keyVerdict::none) {
      // A terminal that hung up leaves the panel without keys; signals
      // still stop the client.
      if (io.ec || io.bytes == 0) co_return;
      verdict = decoder.feed(std::string_view(buf.data(), io.bytes));
    }
    if (verdict == keyVerdict::quit) {
      requestStop(c, control);
      co_return;
    }
    escapePending = verdict == keyVerdict::pendingEscape;
  }
}

asio::awaitable<void> watchStopSignals(client& c, async::StreamConnPtr control, std::shared_ptr<helperTasks> helpers,
                                       std::unique_ptr<platform::stopSignals> signals, async::WorkerGuard) {
  // A stop already requested by an earlier session that still did not end
  // the process counts as the first request.
  bool requested = c.exitFlag.load() == 1;
  for (;;) {
    auto r = co_await (helpers->stop.wait(kTok) || signals->asyncWait(kTok));
    if (r.index() == 0) co_return;
    auto [ec, signo] = std::get<1>(r);
    if (ec) co_return;
    // The second request means the orderly shut-down is stuck: leave now,
    // with the terminal put back.
    if (requested) platform::endBySignal(signo);
    requested = true;
    requestStop(c, control);
  }
}

void drawFrame(client& c, const trafficStats& traffic, std::chrono::nanoseconds roundTrip) {
  if (!c.uiEnabled) return;
  platform::writeStdout(renderFrame(frameInputsOf(c, traffic, roundTrip)));
}

asio::awaitable<void> runDashboard(client& c, dashboardHandles h, dashboardTiming timing) {
  auto ex = co_await asio::this_coro::executor;
  auto helpers = std::make_shared<helperTasks>();

  // Signals are caught before the cursor is hidden, and the way back is
  // armed before it, so no interrupt can leave a hidden cursor behind.
  auto signals = std::make_unique<platform::stopSignals>(ex);
  platform::armScreenRestore(kScreenLeave);
  platform::writeStdout(kScreenEnter);
  helpers->running.add();
  asio::co_spawn(ex, watchStopSignals(c, h.control, helpers, std::move(signals), async::WorkerGuard(helpers->running)),
                 asio::detached);
  if (platform::enterKeyMode()) {
    auto keys = std::make_unique<platform::keyInput>(ex);
    if (keys->ok()) {
      helpers->running.add();
      asio::co_spawn(ex,
                     readQuitKeys(c, h.control, helpers, std::move(keys), timing.escapeWait,
                                  async::WorkerGuard(helpers->running)),
                     asio::detached);
    }
  }

  trafficStats traffic = zeroTrafficStats();
  std::chrono::nanoseconds roundTrip(-1);
  bool haveStatus = false;
  asio::steady_timer ticker(ex);
  auto next = std::chrono::steady_clock::now() + timing.tick;
  for (bool running = true; running;) {
    ticker.expires_at(next);
    auto r = co_await (h.done->wait(kTok) || h.quit->wait(kTok) || h.pingCh->waitReady(kTok) ||
                       h.statusCh->waitReady(kTok) || ticker.async_wait(kTok));
    switch (r.index()) {
      case 2:
        if (std::get<0>(std::get<2>(r))) running = false;
        else if (auto v = h.pingCh->tryReceive()) {
          roundTrip = *v;
          if (haveStatus) drawFrame(c, traffic, roundTrip);
        }
        break;
      case 3:
        if (std::get<0>(std::get<3>(r))) running = false;
        else if (auto s = h.statusCh->tryReceive()) {
          traffic = std::move(*s);
          drawFrame(c, traffic, roundTrip);
          haveStatus = true;
        }
        break;
      case 4:
        if (std::get<0>(std::get<4>(r))) {
          running = false;
        } else {
          next += timing.tick;
          const auto now = std::chrono::steady_clock::now();
          if (next <= now) next = now + timing.tick;
          if (haveStatus) drawFrame(c, traffic, roundTrip);
        }
        break;
      default:  // done or trafficQuit
        running = false;
        break;
    }
  }

  helpers->stop.close();
  co_await helpers->running.wait(kTok);
  platform::restoreTerminal();
}

}  // namespace

void requestStop(client& c, const async::StreamConnPtr& control) {
  c.exitFlag.store(1);
  if (control) control->close();
}

asio::awaitable<void> displayLoop(client& c, dashboardTiming timing) {
  dashboardHandles h{c.statusCh, c.pingCh, c.trafficQuit, c.done, c.control};
  if (!c.uiEnabled) co_return;
  // A missing handle would leave the panel waiting on nothing; stand-ins
  // keep the loop's shape without touching the client.
  if (!h.statusCh) h.statusCh = std::make_shared<async::LatestQueue<trafficStats>>();
  if (!h.pingCh) h.pingCh = std::make_shared<async::LatestQueue<std::chrono::nanoseconds>>();
  if (!h.quit) h.quit = std::make_shared<async::Signal>();
  if (!h.done) h.done = std::make_shared<async::Signal>();
  // Its own strand: the panel and its helpers race several operations and
  // must not run on two threads at once, whatever the caller spawned us on.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, runDashboard(c, std::move(h), timing), asio::use_awaitable);
}

frameInputs frameInputsOf(client& c, const trafficStats& traffic, std::chrono::nanoseconds roundTrip) {
  frameInputs in;
  in.traffic = traffic;
  in.roundTrip = roundTrip;
  in.sessions = getSessionStats(c);
  in.publicHost = c.publicHost;
  in.localAddr = c.localAddr;
  in.protocol = c.protocol;
  in.subdomain = c.subdomain;
  in.baseDomain = c.baseDomain;
  const auto t = platform::localTimeOfDay();
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  in.clock = clock;
  return in;
}

std::string renderFrame(const frameInputs& in) {
  const bool connecting = in.publicHost.empty() || in.publicHost == "pending...";
  const std::string_view statusColour = connecting ? kYellow : kGreen;
  const std::string_view statusWord = connecting ? "CONNECTING" : "ACTIVE";
  const pingDisplay ping = formatPingDisplay(in.roundTrip);
  const std::string protocolText = trimSpace(in.protocol).empty() ? "TCP" : upperASCII(in.protocol);
  const std::string border = std::string(kBorderStart) + repeat("═", 54);

  std::string status(kBar);
  status += " Status   : ";
  status += statusColour;
  status += "\033[1m";
  status += statusWord;
  status += " (" + in.clock + ")";

  std::string trafficLine(kBar);
  trafficLine += "Traffic  : Up  ";
  trafficLine += kGreen;
  trafficLine += in.traffic.upRate + "/s";
  trafficLine += kReset;
  trafficLine += " Down  ";
  trafficLine += kBlue;
  trafficLine += in.traffic.downRate + "/s";
  trafficLine += kReset;

  std::string totalLine(kBar);
  totalLine += "Total    : ";
  totalLine += kCyan;
  totalLine += in.traffic.totalUp;
  totalLine += kReset;
  totalLine += " Up | ";
  totalLine += kCyan;
  totalLine += in.traffic.totalDown;
  totalLine += kReset;
  totalLine += " Down";

  std::string sessionLine(kBar);
  sessionLine += "Sessions : active ";
  sessionLine += kYellow;
  sessionLine += std::to_string(in.sessions.open);
  sessionLine += kReset;
  sessionLine += " | total ";
  sessionLine += kCyan;
  sessionLine += std::to_string(in.sessions.total);
  sessionLine += kReset;

  std::string pingLine(kBar);
  pingLine += "Ping     : ";
  pingLine += kGreen;
  pingLine += ping.time + " " + ping.gauge;
  pingLine += kReset;

  const std::array<std::string, 14> lines{
      border,
      status,
      labelledRow("Local", in.localAddr, kCyan),
      labelledRow("Public", publicAddressText(in), kGreen),
      labelledRow("Protocol", protocolText, kMagenta),
      border,
      trafficLine,
      totalLine,
      sessionLine,
      pingLine,
      labelledRow("Version", kEngineVersion, kMagenta),
      std::string(kBorderStart) + "╚" + repeat("═", 54),
      std::string(),
      std::string(kCyan) + "  Press 'q' or ESC to quit" + std::string(kReset),
  };

  std::string out = "\033[H";
  for (const auto& line : lines) {
    out += line;
    out += "\033[K\n";
  }
  out += "\033[J";
  return out;
}

}  // namespace velmora
