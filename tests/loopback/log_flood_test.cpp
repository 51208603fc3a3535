// A server that floods the log while nobody reads the client's standard
// error: the built client runs as a child whose standard error is a pipe
// this test leaves unread, so the console writer soon blocks and every
// further line waits in its queue. The queue is bounded in bytes and cuts
// long lines, so the process must stay small and keep serving.
#include "client_process.hpp"
#include "sanitized_build.hpp"
#include "scripted_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::ClientProcess;
using testsupport::ScriptedServer;

// The peak resident size of process `pid` in KiB (VmHWM), 0 when unknown.
// The child's own figure: nothing of this process is in it.
long peakResidentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(LogFlood, HugeErrorTextsWithUnreadStandardErrorKeepTheClientSmall) {
  constexpr int kMessages = 1100;
  constexpr std::size_t kTextBytes = 256 * 1024;
  asio::io_context ioc(1);
  auto work = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  std::optional<ScriptedServer> server(std::in_place, ioc.get_executor());
  // Standard error goes to a pipe that is never read. The child's allocator
  // hands every block of 128 KiB or more back to the system when it is
  // freed, so its peak resident size follows what the client held rather
  // than what glibc's arenas kept, which varies from machine to machine.
  ClientProcess client(VELMORA_CLIENT_BIN,
                       {"-ui=false", "-server", server->address(), "-cert-pin", server->pin(), "127.0.0.1", "9"},
                       {"GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072"});
  ASSERT_GT(client.pid(), 0);

  long before = 0;
  auto script = [&]() -> asio::awaitable<std::string> {
    auto control = (co_await server->registerClient(testsupport::registeredReply(40000), 20s)).conn;
    if (!control) co_return "no registration";
    // Registered and idle: what the client holds before the flood.
    // The client's own heartbeat pings come in between when the flood is
    // slow (a sanitizer build); they are answered and passed over.
    auto pong = [&]() -> asio::awaitable<std::string> {
      co_await control->sendRaw("{\"type\":\"ping\"}\n");
      for (;;) {
        auto line = co_await control->readLine();
        if (!line) co_return line.error().text();
        if (*line != "{\"type\":\"ping\"}") co_return *line;
        co_await control->sendRaw("{\"type\":\"pong\"}\n");
      }
    };
    if (auto p = co_await pong(); p != "{\"type\":\"pong\"}") co_return "before: " + p;
    before = peakResidentKiB(client.pid());

    const std::string line = "{\"type\":\"error\",\"error\":\"" + std::string(kTextBytes, 'x') + "\"}\n";
    for (int i = 0; i < kMessages; ++i) {
      if (auto err = co_await control->sendRaw(line)) co_return "message " + std::to_string(i) + ": " + err.text();
    }
    // Messages are served in order: a pong means every error was handled.
    if (auto p = co_await pong(); p != "{\"type\":\"pong\"}") co_return "after: " + p;
    control->close();
    co_return "";
  };
  auto done = asio::co_spawn(ioc, script(), asio::use_future);
  ASSERT_EQ(done.wait_for(120s), std::future_status::ready) << "the flood did not get through";
  const std::string failure = done.get();
  const long peak = peakResidentKiB(client.pid());
  server.reset();
  work.reset();
  runner.join();
  ASSERT_EQ(failure, "");

  // Unbounded, the queue alone would hold 275 MiB of text (a queue bounded
  // only in lines, 256 MiB; lines cut down in place but keeping their whole
  // allocation, about 35 MiB). Bounded, it holds 1 MiB, and each message
  // passes through a few buffers of its own size: about 2.5 MiB over the
  // idle figure here. 16 MiB leaves room and tells them apart.
  // A sanitizer build's client keeps freed memory in quarantine (256 MiB),
  // so there the flood is checked for getting through, not for size.
  EXPECT_GT(before, 0);
  if (!testsupport::kSanitized) {
    EXPECT_LT(peak - before, 16 * 1024) << "peak " << peak << " KiB, idle " << before << " KiB";
  }
  std::printf("%d error texts of %zu KiB, standard error unread: peak resident %ld KiB (idle %ld KiB)\n", kMessages,
              kTextBytes / 1024, peak, before);
}

}  // namespace
