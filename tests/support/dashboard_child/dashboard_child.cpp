// A stand-in client for the terminal tests: one control session over a
// loopback connection, with the real traffic task and dashboard drawing on
// whatever terminal it was started in. The session is torn down the way the
// control session does it: when the control connection's read fails, signal,
// close, then wait for the session tasks.
//
// Exit status: 10 + exitFlag after an orderly end.
//
//   --ui=on|off|auto        auto: on when standard output is a terminal
//   --end-after-ms=N        the "server" ends the session after N ms
//   --no-traffic            no traffic task, so no status record ever arrives
//   --hang-teardown         the tear-down never signals the session tasks
//   --stop-requested        exitFlag is already 1 when the session starts
//   --abandon-after-ms=N    exit(7) after N ms with the panel still up
//   --quick-exit            leave by quick_exit(7) instead
//   --tick-ms=N             frames and status records every N ms (20)
#include "async/socket_conn.hpp"
#include "control/control_session.hpp"
#include "core/runtime.hpp"
#include "dashboard/dashboard.hpp"
#include "dashboard/traffic_stats.hpp"

#include <boost/asio.hpp>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

struct options {
  std::string ui = "on";
  int endAfterMs = 0;
  bool noTraffic = false;
  bool hangTeardown = false;
  bool stopRequested = false;
  int abandonAfterMs = 0;
  bool quickExit = false;
  int tickMs = 20;
};

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--ui=", 0) == 0) o.ui = a.substr(5);
    else if (a.rfind("--end-after-ms=", 0) == 0) o.endAfterMs = std::atoi(a.c_str() + 15);
    else if (a == "--no-traffic") o.noTraffic = true;
    else if (a == "--hang-teardown") o.hangTeardown = true;
    else if (a == "--stop-requested") o.stopRequested = true;
    else if (a.rfind("--abandon-after-ms=", 0) == 0) o.abandonAfterMs = std::atoi(a.c_str() + 19);
    else if (a == "--quick-exit") o.quickExit = true;
    else if (a.rfind("--tick-ms=", 0) == 0) o.tickMs = std::atoi(a.c_str() + 10);
    else std::exit(2);
  }
  return o;
}

asio::awaitable<void> receiveThenTearDown(std::shared_ptr<velmora::controlSession> s, bool hang, std::promise<void>& ended) {
  char buf[256];
  for (;;) {
    auto r = co_await s->control->readSome(asio::buffer(buf));
    if (r.ec) break;
  }
  if (hang) co_return;
  s->done.close();
  s->trafficQuit.close();
  s->control->close();
  s->controlWorkers.close();
  co_await s->controlWorkers.join(asio::as_tuple(asio::use_awaitable));
  ended.set_value();
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  velmora::client c;
  velmora::runtime loops(1);
  c.loops = &loops;
  c.cfg.uiEnabled = o.ui == "auto" ? ::isatty(STDOUT_FILENO) == 1 : o.ui == "on";
  const std::chrono::milliseconds tick(o.tickMs > 0 ? o.tickMs : 20);
  c.cfg.limits.displayTick = tick;
  c.cfg.limits.escapeWait = 30ms;
  if (o.stopRequested) c.exitFlag = 1;

  // The control connection lives on the control loop, as in the program.
  auto control = loops.control();
  tcp::acceptor acceptor(control, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket ours(control), theirs(control);
  ours.connect(acceptor.local_endpoint());
  acceptor.accept(theirs);
  auto server = async::TcpConn::create(std::move(theirs));

  auto reg = std::make_shared<velmora::registration>();
  reg->publicHost = "tunnel.test:40001";
  reg->localAddr = "localhost:3000";
  reg->protocol = "tcp";
  auto s = std::make_shared<velmora::controlSession>(async::TcpConn::create(std::move(ours)), c.cfg.limits);
  s->reg = reg;
  s->pingCh.send(std::chrono::nanoseconds(-1));
  c.reg.store(reg);
  c.session.store(s);

  std::promise<void> ended;
  auto endedFuture = ended.get_future();
  if (!o.noTraffic) s->controlWorkers.spawn(control, [&c, s, tick] { return velmora::trafficLoop(c, s, tick); });
  s->controlWorkers.spawn(loops.terminal(), [&c, s] { return velmora::displayLoop(c, s); });
  asio::co_spawn(control, receiveThenTearDown(s, o.hangTeardown, ended), asio::detached);

  asio::steady_timer endTimer(control);
  if (o.endAfterMs > 0) {
    endTimer.expires_after(std::chrono::milliseconds(o.endAfterMs));
    endTimer.async_wait([server](boost::system::error_code ec) {
      if (!ec) server->close();
    });
  }

  loops.start();
  if (o.abandonAfterMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(o.abandonAfterMs));
    loops.stop();
    // As a fatal error elsewhere would: leave without unwinding the session.
    if (o.quickExit) std::quick_exit(7);
    std::exit(7);
  }
  endedFuture.wait();
  loops.stop();
  c.session.store(nullptr);
  s.reset();
  return 10 + static_cast<int>(c.exitFlag.load());
}
