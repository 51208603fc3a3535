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
#include "async/socket_conn.hpp"
#include "dashboard/dashboard.hpp"
#include "dashboard/traffic_stats.hpp"

#include <boost/asio.hpp>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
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
    else std::exit(2);
  }
  return o;
}

asio::awaitable<void> guarded(async::WorkerCounter& workers, asio::awaitable<void> task) {
  async::WorkerGuard guard(workers);
  co_await std::move(task);
}

asio::awaitable<void> receiveThenTearDown(velmora::client& c, bool hang, asio::io_context& ioc) {
  auto control = c.control;
  char buf[256];
  for (;;) {
    auto r = co_await control->readSome(asio::buffer(buf));
    if (r.ec) break;
  }
  if (!hang) {
    c.done->close();
    c.trafficQuit->close();
    control->close();
    co_await c.controlWorkers.wait(asio::as_tuple(asio::use_awaitable));
    ioc.stop();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  asio::io_context ioc;
  auto strand = asio::make_strand(ioc);

  velmora::client c;
  c.executor = ioc.get_executor();
  c.uiEnabled = o.ui == "auto" ? ::isatty(STDOUT_FILENO) == 1 : o.ui == "on";
  c.publicHost = "tunnel.test:40001";
  c.localAddr = "localhost:3000";
  c.protocol = "tcp";
  if (o.stopRequested) c.exitFlag = 1;

  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket ours(strand), theirs(strand);
  ours.connect(acceptor.local_endpoint());
  acceptor.accept(theirs);
  c.control = async::TcpConn::create(std::move(ours));
  auto server = async::TcpConn::create(std::move(theirs));

  c.done = std::make_shared<async::Signal>();
  c.trafficQuit = std::make_shared<async::Signal>();
  c.statusCh = std::make_shared<async::LatestQueue<velmora::trafficStats>>();
  c.pingCh = std::make_shared<async::LatestQueue<std::chrono::nanoseconds>>();
  c.pingCh->send(std::chrono::nanoseconds(-1));

  c.controlWorkers.add(o.noTraffic ? 1 : 2);
  if (!o.noTraffic) asio::co_spawn(strand, guarded(c.controlWorkers, velmora::trafficLoop(c, 20ms)), asio::detached);
  asio::co_spawn(strand, guarded(c.controlWorkers, velmora::displayLoop(c, {20ms, 30ms})), asio::detached);
  asio::co_spawn(strand, receiveThenTearDown(c, o.hangTeardown, ioc), asio::detached);

  asio::steady_timer endTimer(strand);
  if (o.endAfterMs > 0) {
    endTimer.expires_after(std::chrono::milliseconds(o.endAfterMs));
    endTimer.async_wait([server](boost::system::error_code ec) {
      if (!ec) server->close();
    });
  }

  std::thread second([&] { ioc.run(); });
  if (o.abandonAfterMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(o.abandonAfterMs));
    ioc.stop();
    second.join();
    // As a fatal error elsewhere would: leave without unwinding the session.
    if (o.quickExit) std::quick_exit(7);
    std::exit(7);
  }
  ioc.run();
  second.join();
  return 10 + static_cast<int>(c.exitFlag.load());
}
