// A burst of "proxy" announcements under a low open-file limit. The built
// client runs as a child process under `prlimit`: the program raises its
// soft limit to the hard one at start, so both are lowered, and the
// scripted server and local service stay in this process, outside the
// limit. Every announcement must end in a working pair or a prompt
// refusal, never in a dial that fails for want of descriptors, and the
// client must go on serving once the pairs close.
#include "client_process.hpp"
#include "local_tcp_service.hpp"
#include "scripted_server.hpp"
#include "tcp/tcp_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::ClientProcess;
using testsupport::LocalTcpService;
using testsupport::ScriptedConn;
using testsupport::ScriptedServer;

constexpr const char* kPrlimit = "/usr/bin/prlimit";
// Low enough that the burst's pairs cannot all fit (each holds two
// descriptors in the client), high enough for what the client keeps aside.
constexpr int kOpenFileLimit = 200;
constexpr int kBurst = 100;

struct pairSeen {
  std::string id;
  std::shared_ptr<ScriptedConn> conn;
};

// What the server saw of the burst: data connections with their
// introductions, and the control connection's reports.
struct burstOutcome {
  std::vector<pairSeen> pairs;
  std::vector<tunnel::Message> reports;
  bool acceptDone = false;
  bool readerDone = false;
};

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Takes data connections and their introductions until told to stop.
asio::awaitable<void> acceptPairs(ScriptedServer& server, std::shared_ptr<burstOutcome> out, const bool& stop) {
  while (!stop) {
    auto conn = co_await server.accept(200ms);
    if (!conn) continue;
    auto hello = co_await (*conn)->readMessage();
    if (!hello || hello->Type != "proxy") {
      ADD_FAILURE() << "a data connection without its introduction";
      continue;
    }
    out->pairs.push_back({hello->ID, *conn});
  }
  out->acceptDone = true;
}

// Every message on the control connection after registration, until it ends.
asio::awaitable<void> readReports(std::shared_ptr<ScriptedConn> control, std::shared_ptr<burstOutcome> out) {
  for (;;) {
    auto m = co_await control->readMessage();
    if (!m) break;
    if (m->Type == "proxy_error") out->reports.push_back(std::move(*m));
  }
  out->readerDone = true;
}

asio::awaitable<bool> echoes(ScriptedConn& conn, const std::string& text) {
  if (co_await conn.sendRaw(text)) co_return false;
  auto back = co_await conn.readBytes(text.size());
  co_return back && *back == text;
}

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

TEST(ProxyBudget, BurstUnderALowOpenFileLimitGetsPairsOrPromptRefusals) {
  if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "prlimit is missing (util-linux; scripts/setup.sh installs it)";
  asio::io_context ioc(1);
  auto work = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  auto ex = ioc.get_executor();
  auto server = std::make_unique<ScriptedServer>(ex);
  LocalTcpService local(LocalTcpService::Mode::echo);
  ClientProcess client(kPrlimit, {"--nofile=" + std::to_string(kOpenFileLimit) + ":" + std::to_string(kOpenFileLimit),
                                  VELMORA_CLIENT_BIN, "-ui=false", "-server", server->address(), "-cert-pin",
                                  server->pin(), "127.0.0.1", std::to_string(local.port())});
  ASSERT_GT(client.pid(), 0);

  auto out = std::make_shared<burstOutcome>();
  bool stopAccepting = false;
  std::shared_ptr<ScriptedConn> control;
  std::chrono::milliseconds settled{0};
  int afterwards = 0;  // pairs that worked after the burst's had closed

  auto script = [&]() -> asio::awaitable<void> {
    control = co_await server->registerClient(testsupport::registeredReply(40000), 20s);
    if (!control) co_return;

    // The whole burst in one write, as a server under a connection flood
    // would send it.
    std::string burst;
    for (int i = 0; i < kBurst; ++i) burst += R"({"type":"proxy","id":"p-)" + std::to_string(i) + "\"}\n";
    const auto sent = std::chrono::steady_clock::now();
    co_await control->sendRaw(burst);
    asio::co_spawn(ex, acceptPairs(*server, out, stopAccepting), asio::detached);
    asio::co_spawn(ex, readReports(control, out), asio::detached);
    const auto until = sent + 30s;
    while (out->pairs.size() + out->reports.size() < static_cast<std::size_t>(kBurst) &&
           std::chrono::steady_clock::now() < until) {
      co_await sleepFor(20ms);
    }
    settled = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);

    // Every pair carries data both ways.
    for (auto& p : out->pairs) {
      EXPECT_TRUE(co_await echoes(*p.conn, "through " + p.id + "\n")) << p.id;
    }

    // The pairs close; the descriptors they held come back, and the client
    // serves the next announcement.
    for (auto& p : out->pairs) p.conn->close();
    const auto closing = std::chrono::steady_clock::now();
    while (local.openConnections() > 0 && std::chrono::steady_clock::now() < closing + 10s) co_await sleepFor(20ms);
    const std::size_t before = out->pairs.size();
    for (int attempt = 0; attempt < 50 && afterwards == 0; ++attempt) {
      co_await control->sendRaw(R"({"type":"proxy","id":"after-)" + std::to_string(attempt) + "\"}\n");
      const auto asked = std::chrono::steady_clock::now();
      while (out->pairs.size() == before && std::chrono::steady_clock::now() < asked + 2s) co_await sleepFor(20ms);
      if (out->pairs.size() > before && co_await echoes(*out->pairs.back().conn, "after\n")) ++afterwards;
    }
    stopAccepting = true;
    control->close();
    for (auto& p : out->pairs) p.conn->close();
    while (!out->acceptDone || !out->readerDone) co_await sleepFor(20ms);
  };
  auto done = asio::co_spawn(ex, script(), asio::use_future);
  const bool finished = done.wait_for(90s) == std::future_status::ready;
  EXPECT_TRUE(finished) << "the script did not finish";
  if (finished) done.get();

  client.waitForError("\n", 1s);  // takes in what the client wrote so far
  const std::string log = client.standardError();

  std::set<std::string> ids;
  std::size_t burstPairs = 0;
  for (const auto& p : out->pairs) {
    if (p.id.rfind("p-", 0) != 0) continue;
    ++burstPairs;
    EXPECT_TRUE(ids.insert(p.id).second) << "introduced twice: " << p.id;
  }
  std::size_t refusals = 0;
  for (const auto& r : out->reports) {
    if (r.ID.rfind("p-", 0) != 0) continue;
    ++refusals;
    EXPECT_EQ(r.Error, velmora::kPairBudgetFull) << r.ID;
    EXPECT_TRUE(ids.insert(r.ID).second) << "answered twice: " << r.ID;
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kBurst)) << burstPairs << " pairs, " << refusals << " refusals";
  // The limit bit, and still let pairs through.
  EXPECT_GT(burstPairs, 0u);
  EXPECT_GT(refusals, 0u);
  EXPECT_EQ(afterwards, 1);
  EXPECT_EQ(lowered(log).find("too many open files"), std::string::npos) << log;
  EXPECT_NE(log.find("[client] open-file limit reached"), std::string::npos) << log;
  std::printf("burst of %d under an open-file limit of %d: %zu pairs, %zu refusals, all answered after %lld ms\n",
              kBurst, kOpenFileLimit, burstPairs, refusals, static_cast<long long>(settled.count()));

  control.reset();
  out.reset();
  server.reset();
  work.reset();
  ioc.stop();
  runner.join();
}

}  // namespace
