// A terminal that stops taking output (Ctrl-S, a frozen remote session, a
// pipe nobody reads) must not stop the tunnel: with the client's terminal
// stalled, the server's pings are still answered, messages that make the
// client log are still served, and a forwarded connection carries data.
#include "local_tcp_service.hpp"
#include "pty_child.hpp"
#include "scripted_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::ScriptedConn;

const std::string kStopOutput = "\x13";   // Ctrl-S
const std::string kStartOutput = "\x11";  // Ctrl-Q
const std::string kFrameMark = "Press 'q' or ESC to quit";
const std::string kLeave = "\033[?25h\033[2J\033[H";

// The scripted server's side runs on a loop of its own; the test thread
// drives the terminal.
class serverLoop {
 public:
  serverLoop() : work_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}
  ~serverLoop() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return ioc_.get_executor(); }

  // Runs `script` there and waits for its result.
  template <class T>
  std::optional<T> run(asio::awaitable<T> script, std::chrono::seconds limit = 10s) {
    auto f = asio::co_spawn(ioc_, std::move(script), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

TEST(StalledTerminal, TunnelKeepsServingWhileTheTerminalTakesNoOutput) {
  testsupport::LocalTcpService echo(testsupport::LocalTcpService::Mode::echo);
  serverLoop loop;
  testsupport::ScriptedServer server(loop.executor());
  testsupport::ptyChild client(VELMORA_CLIENT_BIN);
  ASSERT_TRUE(client.startInPty({"-server", server.address(), "-cert-pin", server.pin(), std::to_string(echo.port())}));

  auto control = loop.run([&]() -> asio::awaitable<std::shared_ptr<ScriptedConn>> {
    co_return co_await server.registerClient(testsupport::registeredReply(40000));
  }());
  ASSERT_TRUE(control && *control) << client.out();
  ASSERT_TRUE(client.readUntil([](const std::string& out) { return out.find(kFrameMark) != std::string::npos; }, 10s))
      << client.out();

  // From here on nothing the client writes to its terminal gets through; a
  // frame is due every second, so its writes are soon blocked.
  client.send(kStopOutput);
  std::this_thread::sleep_for(1500ms);

  // Each error is logged; a client that logs from its event loops would be
  // stuck in the first of these lines and never answer the ping.
  const auto pong = loop.run([&]() -> asio::awaitable<std::string> {
    auto& sc = **control;
    for (int i = 0; i < 50; ++i) co_await sc.sendRaw("{\"type\":\"error\",\"error\":\"busy\"}\n");
    co_await sc.sendRaw("{\"type\":\"ping\"}\n");
    auto line = co_await sc.readLine();
    co_return line ? *line : line.error().text();
  }(), 5s);
  ASSERT_TRUE(pong) << "no answer to a ping while the terminal is stalled";
  EXPECT_EQ(*pong, "{\"type\":\"pong\"}");

  // A forwarded connection is dialled (and logged) and carries data both ways.
  const auto echoed = loop.run([&]() -> asio::awaitable<std::string> {
    co_await (*control)->sendRaw("{\"type\":\"proxy\",\"id\":\"p-1\"}\n");
    auto data = co_await server.accept();
    if (!data) co_return "data connection: " + data.error().text();
    auto hello = co_await (*data)->readMessage();
    if (!hello || hello->ID != "p-1") co_return "no hello";
    co_await (*data)->sendRaw("through the tunnel");
    auto back = co_await (*data)->readBytes(18);
    (*data)->close();
    co_return back ? *back : back.error().text();
  }(), 5s);
  ASSERT_TRUE(echoed) << "the forwarded connection stalled with the terminal";
  EXPECT_EQ(*echoed, "through the tunnel");

  // Output resumes, and the client still stops cleanly on request.
  client.send(kStartOutput);
  ASSERT_TRUE(client.readUntil([](const std::string& out) { return out.find("busy") != std::string::npos; }, 5s));
  client.signal(SIGTERM);
  ASSERT_TRUE(client.waitExit(10s)) << client.out();
  EXPECT_TRUE(WIFEXITED(client.status()) && WEXITSTATUS(client.status()) == 0) << client.status();
  EXPECT_NE(client.out().rfind(kLeave), std::string::npos);
}

}  // namespace
