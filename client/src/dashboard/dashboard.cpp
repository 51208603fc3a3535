/*
 * Runs the terminal panel of one control session and turns quit keys and stop signals into an
 * orderly stop. displayLoop enters runDashboard, which starts a signal watcher and, where key mode
 * works, a key reader, then waits on the session's feed for pings, traffic figures and the end.
 * The latest figures go through frameInputsOf and renderFrame to the console writer. Both helpers
 * stop the client through requestStop, which sets exitFlag and closes the control connection. On
 * the way out the helpers are joined before key mode is given back.
 */
#include "dashboard/dashboard.hpp"
#include "async/tuple_token.hpp"

#include "dashboard/session_feed.hpp"
#include "core/control_escape.hpp"
#include "core/runtime.hpp"
#include "core/log.hpp"
#include "dashboard/dashboard_keys.hpp"
#include "platform/console_terminal.hpp"
#include "platform/key_input.hpp"
#include "platform/stop_signals.hpp"
#include "platform/time_of_day.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdio>

namespace velmora {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using async::kTok;

constexpr std::string_view kReset = "\033[0m";
// Its closing reset also ends whatever style the row above left on; the status row and the borders
// above other rows rely on that.
constexpr std::string_view kBar = "\033[1m\033[96m||\033[0m  ";
constexpr std::string_view kBorderStart = "\033[1m\033[96m";
constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kBlue = "\033[34m";
constexpr std::string_view kMagenta = "\033[35m";
constexpr std::string_view kCyan = "\033[36m";

// `n` counts copies, not bytes: "═" takes three bytes in UTF-8, so 54 copies reserve 162. It must
// not be negative, since the cast would turn it into a huge size.
std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string_view trimASCIISpace(std::string_view s) {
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
  if (trimASCIISpace(in.publicHost).empty()) return "pending...";
  return in.publicHost;
}

// The key reader and the signal watcher live exactly as long as the panel:
// the panel closes the group and joins both before it gives the terminal
// back, so neither reads a terminal that is no longer in key mode.
asio::awaitable<void> readQuitKeys(client& c, async::StreamConnPtr control, async::TaskGroup& helpers,
                                   std::unique_ptr<platform::keyInput> keys, std::chrono::nanoseconds escapeWait) {
  // Lives across reads because a key sequence may arrive in pieces, with ESC in one read and the
  // rest in the next.
  quitKeyDecoder decoder;
  std::array<char, 64> buf;
  asio::steady_timer escapeTimer(co_await asio::this_coro::executor);
  bool escapePending = false;
  for (;;) {
    keyVerdict verdict = keyVerdict::none;
    async::IoResult io;
    if (!escapePending) {
      // The first wait to finish cancels the other, and the index says which one it was: 0 is the
      // panel closing, 1 is input. The branch below adds the escape timer as index 2.
      auto r = co_await (helpers.stopping().wait(kTok) || keys->readSome(asio::buffer(buf)));
      if (r.index() == 0) co_return;
      io = std::get<1>(r);
    } else {
      escapeTimer.expires_after(escapeWait);
      auto r = co_await (helpers.stopping().wait(kTok) || keys->readSome(asio::buffer(buf)) ||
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
    // Only an unfinished ESC arms the timer for the next round; otherwise the reader waits for
    // input without a time limit.
    escapePending = verdict == keyVerdict::pendingEscape;
  }
}

asio::awaitable<void> watchStopSignals(client& c, async::StreamConnPtr control, async::TaskGroup& helpers,
                                       std::unique_ptr<platform::stopSignals> signals) {
  // A stop already requested by an earlier session that still did not end
  // the process counts as the first request.
  bool requested = c.exitFlag.load() == 1;
  for (;;) {
    auto r = co_await (helpers.stopping().wait(kTok) || signals->asyncWait(kTok));
    if (r.index() == 0) co_return;
    auto [ec, signo] = std::get<1>(r);
    if (ec) co_return;
    // The second request means the orderly shut-down is stuck: leave now,
    // with the terminal put back.
    if (requested) platform::endBySignal(signo);
    requested = true;
    // The watcher does not return after the first request. It goes back to waiting, so that a
    // second signal can still end the process while the shut-down runs.
    requestStop(c, control);
  }
}

// Hands the frame to the console writer: a stalled terminal holds up that
// thread, never this loop, and only the newest frame waits there.
void drawFrame(client& c, const sessionFeed& s, const trafficStats& traffic, std::chrono::nanoseconds roundTrip) {
  c.loops->console().frame(renderFrame(frameInputsOf(c, *s.reg, traffic, roundTrip)));
}

asio::awaitable<void> runDashboard(client& c, std::shared_ptr<sessionFeed> s) {
  auto ex = co_await asio::this_coro::executor;
  const timings& limits = c.cfg.limits;
  async::TaskGroup helpers{logLine};

  // Signals are caught before the cursor is hidden, and the way back is
  // armed before it, so no interrupt can leave a hidden cursor behind.
  auto signals = std::make_unique<platform::stopSignals>(ex);
  platform::armScreenRestore(kScreenLeave);
  c.loops->console().screen(std::string(kScreenEnter));
  // The lambda moves the signals into the parameters of watchStopSignals, whose coroutine then
  // owns them. `helpers` is held by reference, which is valid because the join below waits for the
  // task before the group goes out of scope. The key reader is started the same way.
  helpers.spawn(ex, [&c, &helpers, control = s->control, signals = std::move(signals)]() mutable {
    return watchStopSignals(c, control, helpers, std::move(signals));
  });
  // When key mode or the key input is not available the panel still runs, and signals remain the
  // way to stop it.
  if (platform::enterKeyMode()) {
    auto keys = std::make_unique<platform::keyInput>(ex);
    if (keys->ok()) {
      helpers.spawn(ex, [&c, &helpers, control = s->control, keys = std::move(keys), wait = limits.escapeWait]() mutable {
        return readQuitKeys(c, control, helpers, std::move(keys), wait);
      });
    }
  }

  trafficStats traffic = zeroTrafficStats();
  std::chrono::nanoseconds roundTrip(-1);
  // Until the first traffic figures arrive, pings and ticks only update state and draw nothing, so
  // no frame shows the zero placeholders.
  bool haveStatus = false;
  asio::steady_timer ticker(ex);
  auto next = std::chrono::steady_clock::now() + limits.displayTick;
  for (bool running = true; running;) {
    ticker.expires_at(next);
    // The case numbers below are the positions in this expression: 0 done, 1 trafficQuit, 2 ping,
    // 3 traffic figures, 4 ticker. A wait added anywhere but at the end shifts them. The channel
    // waits only report readiness; the value is fetched afterwards with tryReceive, whose result
    // may be empty.
    auto r = co_await (s->done.wait(kTok) || s->trafficQuit.wait(kTok) || s->pingCh.waitReady(kTok) ||
                       s->statusCh.waitReady(kTok) || ticker.async_wait(kTok));
    switch (r.index()) {
      case 2:
        if (std::get<0>(std::get<2>(r))) running = false;
        else if (auto v = s->pingCh.tryReceive()) {
          roundTrip = *v;
          if (haveStatus) drawFrame(c, *s, traffic, roundTrip);
        }
        break;
      case 3:
        if (std::get<0>(std::get<3>(r))) running = false;
        else if (auto t = s->statusCh.tryReceive()) {
          traffic = std::move(*t);
          drawFrame(c, *s, traffic, roundTrip);
          haveStatus = true;
        }
        break;
      case 4:
        if (std::get<0>(std::get<4>(r))) {
          running = false;
        } else {
          // Counting from the previous deadline rather than from now keeps the ticks from
          // drifting. With a one-second tick due at 10.0, waking at 10.2 sets the next to 11.0.
          // Waking at 12.5 would leave 11.0 in the past, so the next becomes 13.5 and the missed
          // ticks are skipped instead of being drawn in a burst.
          next += limits.displayTick;
          const auto now = std::chrono::steady_clock::now();
          if (next <= now) next = now + limits.displayTick;
          if (haveStatus) drawFrame(c, *s, traffic, roundTrip);
        }
        break;
      default:  // done or trafficQuit
        running = false;
        break;
    }
  }

  // stop() ends the wait on stopping() in both helpers, and the join then makes sure that the key
  // reader has gone before key mode is restored.
  helpers.stop();
  co_await helpers.join(kTok);
  // The mode goes back at once; the screen text follows the frames already
  // handed over, and only once it is out does the exit hook stand down.
  platform::restoreKeyMode();
  c.loops->console().dropFrame();
  c.loops->console().screen(std::string(kScreenLeave), platform::disarmScreenRestore);
}

}  // namespace

// The flag is set before the close, so that whoever wakes because the connection ended already
// finds it. A null `control` sets the flag alone, and a repeated call stores the same value again.
void requestStop(client& c, const async::StreamConnPtr& control) {
  c.exitFlag.store(1);
  if (control) control->close();
}

// With the UI off this returns at once, so neither the key reader nor the signal watcher is
// started from here.
asio::awaitable<void> displayLoop(client& c, std::shared_ptr<sessionFeed> s) {
  if (!c.cfg.uiEnabled) co_return;
  co_await runDashboard(c, std::move(s));
}

// Gathers what changes from frame to frame, including the session counts and the wall clock, so
// that renderFrame can work from its argument and constants alone.
frameInputs frameInputsOf(client& c, const registration& reg, const trafficStats& traffic,
                          std::chrono::nanoseconds roundTrip) {
  frameInputs in;
  in.traffic = traffic;
  in.roundTrip = roundTrip;
  in.sessions = getSessionStats(c);
  in.publicHost = reg.publicHost;
  in.localAddr = reg.localAddr;
  in.protocol = reg.protocol;
  in.subdomain = reg.subdomain;
  in.baseDomain = reg.baseDomain;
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
  const std::string protocolText = trimASCIISpace(in.protocol).empty() ? "TCP" : upperASCII(in.protocol);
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

  // The size is fixed at 14 rows: one more row does not compile until it is raised, and too large
  // a size would add blank lines at the bottom.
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

  // The frame is painted over the last one from the top left corner instead of clearing the screen
  // first, which would flicker. Each row therefore erases to its right end, or a shorter value
  // would leave the tail of a longer one, and the final sequence erases everything below.
  std::string out = "\033[H";
  for (const auto& line : lines) {
    out += line;
    out += "\033[K\n";
  }
  out += "\033[J";
  return out;
}

}  // namespace velmora
