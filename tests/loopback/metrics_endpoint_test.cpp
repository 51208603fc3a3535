// The health and metrics endpoint against a client that runs its tunnel
// through the development server: readiness follows the control
// connection, the figures pass promtool and count what a transfer carried,
// and hostile requests get short answers while the tunnel keeps serving.
#include "local_tcp_service.hpp"
#include "supervised_dev_server_test.hpp"
#include "temp_dir.hpp"
#include "monitor/metrics_endpoint.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::LocalTcpService;

struct httpReply {
  int status = 0;  // 0: closed without an answer
  std::string head;
  std::string body;
};

// Sends `request` as it is and reads until the endpoint closes.
httpReply ask(std::uint16_t port, const std::string& request) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  // A test that goes wrong fails rather than hangs.
  timeval limit{20, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  boost::system::error_code ec;
  if (!request.empty()) asio::write(s, asio::buffer(request), ec);
  std::string all;
  char buf[4096];
  for (;;) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    all.append(buf, n);
  }
  httpReply r;
  const auto end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  r.status = std::stoi(all.substr(9, 3));
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  return r;
}

httpReply get(std::uint16_t port, const std::string& path) {
  return ask(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The value of an unlabelled sample; -1 when absent.
double sample(const std::string& text, const std::string& name) {
  const std::regex line("(^|\n)" + name + " ([^\n]+)");
  std::smatch m;
  if (!std::regex_search(text, m, line)) return -1;
  return std::stod(m[2].str());
}

class MetricsEndpoint : public testsupport::SupervisedDevServerTest<> {
 protected:
  void startEndpoint(velmora::metricsLimits limits = {}) {
    auto opened = velmora::metricsEndpoint::open(rig.c, ioc.get_executor(), {"127.0.0.1", 0}, limits);
    ASSERT_TRUE(opened) << opened.error().text();
    endpoint = *opened;
    endpoint->start();
    port = static_cast<std::uint16_t>(std::stoi(endpoint->address().substr(endpoint->address().rfind(':') + 1)));
    thread = std::thread([this] { ioc.run(); });
  }

  // The server and a TCP tunnel to the echo service. While the server is
  // away the client's attempts fail 10 times, 300 ms apart, before it gives
  // up: long enough for a test to look at it and bring the server back.
  void startTunnel() {
    server.emplace(devserver::Options{});
    ASSERT_TRUE(server->start());
    rig.c.cfg.serverAddr = server->address();
    rig.c.cfg.certFingerprint = server->fingerprint();
    rig.c.cfg.protocol = "tcp";
    rig.c.cfg.clientID = "client-metrics";
    rig.c.cfg.localAddr = echo.address();
    rig.c.cfg.limits.reconnectPause = [](int) -> std::chrono::nanoseconds { return 300ms; };
    supervisor = asio::co_spawn(rig.control(), velmora::supervise(rig.c), asio::use_future);
  }

  void TearDown() override {
    if (endpoint) endpoint->stop();
    work.reset();
    if (thread.joinable()) thread.join();
    SupervisedDevServerTest::TearDown();
  }

  // Carries `n` bytes out through the tunnel's public port and back from
  // the echo service; true when every byte came back.
  bool echoThrough(std::uint16_t publicPort, std::size_t n) {
    asio::io_context c;
    tcp::socket s(c);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), publicPort}, ec);
    if (ec) return false;
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 131 + (i >> 9));
    std::thread writer([&] { asio::write(s, asio::buffer(out), ec); });
    std::string in(n, '\0');
    boost::system::error_code readErr;
    asio::read(s, asio::buffer(in), readErr);
    writer.join();
    return !readErr && in == out;
  }

  LocalTcpService echo{LocalTcpService::Mode::echo};
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  std::shared_ptr<velmora::metricsEndpoint> endpoint;
  std::uint16_t port = 0;
};

TEST_F(MetricsEndpoint, ReadyFollowsRegistrationLossAndReRegistration) {
  startEndpoint();
  // Before any attempt: alive, not ready.
  EXPECT_EQ(get(port, "/healthz").status, 200);
  auto r = get(port, "/ready");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "not registered yet: connecting to the tunnel server\n");

  startTunnel();
  ASSERT_NE(rig.registeredPort(0), 0);
  EXPECT_TRUE(rig.eventually([&] { return get(port, "/ready").status == 200; }));
  EXPECT_EQ(get(port, "/ready").body, "ready\n");

  // The server goes: not ready, with the reason on one line.
  server->stop();
  ASSERT_TRUE(rig.eventually([&] { return get(port, "/ready").status == 503; }));
  r = get(port, "/ready");
  EXPECT_EQ(r.body.rfind("not registered: ", 0), 0u) << r.body;
  EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << r.body;
  EXPECT_EQ(get(port, "/healthz").status, 200);

  // It comes back: ready again, a second registration counted.
  ASSERT_TRUE(server->start());
  ASSERT_NE(rig.registeredPort(1, 20s), 0);
  EXPECT_TRUE(rig.eventually([&] { return get(port, "/ready").status == 200; }, 10s));
  const std::string text = get(port, "/metrics").body;
  EXPECT_EQ(sample(text, "velmora_registered"), 1);
  EXPECT_EQ(sample(text, "velmora_registrations_total"), 2);
  EXPECT_GE(sample(text, "velmora_reconnect_attempts_total"), 1);
}

TEST_F(MetricsEndpoint, MetricsPassPromtoolAndCountWhatATransferCarried) {
  startEndpoint();
  startTunnel();
  const std::uint16_t publicPort = rig.registeredPort(0);
  ASSERT_NE(publicPort, 0);

  constexpr std::size_t kBytes = 300'000;
  ASSERT_TRUE(echoThrough(publicPort, kBytes));
  // Out through the tunnel to the local service is "down", its echo "up".
  std::string text;
  EXPECT_TRUE(rig.eventually([&] {
    text = get(port, "/metrics").body;
    // The pair stays open until both of its directions have ended, a moment
    // after the last byte is counted.
    return sample(text, "velmora_bytes_down_total") == kBytes && sample(text, "velmora_bytes_up_total") == kBytes &&
           sample(text, "velmora_tcp_pairs_open") == 0;
  })) << text;
  EXPECT_EQ(sample(text, "velmora_public_port"), publicPort);
  EXPECT_GT(sample(text, "process_resident_memory_bytes"), 0);
  EXPECT_GT(sample(text, "process_open_fds"), 0);
  EXPECT_GE(sample(text, "process_cpu_seconds_total"), 0);

  // A reconnect starts the session's counts at 0; the totals go on.
  server->stop();
  ASSERT_TRUE(server->start());
  const std::uint16_t again = rig.registeredPort(1, 20s);
  ASSERT_NE(again, 0);
  ASSERT_TRUE(echoThrough(again, 1000));
  EXPECT_TRUE(rig.eventually([&] {
    text = get(port, "/metrics").body;
    return sample(text, "velmora_bytes_down_total") == kBytes + 1000;
  })) << text;

  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus): the format check was skipped";
  }
  const auto dir = testsupport::makeTempDir("velmora-metrics-");
  const auto file = dir / "metrics.txt";
  std::ofstream(file, std::ios::binary) << text;
  const std::string cmd = "promtool check metrics < '" + file.string() + "' > '" + (dir / "out").string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream outFile(dir / "out");
  const std::string out((std::istreambuf_iterator<char>(outFile)), {});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << out << "\n" << text;
  EXPECT_EQ(out, "") << text;
}

TEST_F(MetricsEndpoint, HostileRequestsGetShortAnswersAndTheTunnelServesOn) {
  velmora::metricsLimits limits;
  limits.exchangeTime = 500ms;
  limits.maxConnections = 4;
  startEndpoint(limits);
  startTunnel();
  const std::uint16_t publicPort = rig.registeredPort(0);
  ASSERT_NE(publicPort, 0);

  struct row {
    const char* what;
    std::string request;
    int status;  // 0: closed without an answer
  };
  const std::vector<row> rows = {
      {"unknown path", "GET /admin HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"wrong method", "DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"a body nobody reads", "POST /ready HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc", 405},
      {"oversized head", "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(64 * 1024, 'a') + "\r\n\r\n", 431},
      {"not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
      {"absolute target", "GET http://127.0.0.1/metrics HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"slow client", "GET /metrics HTTP/1.1\r\nHost:", 0},
      {"silent client", "", 0},
      {"query and HTTP/1.0", "GET /healthz?verbose=1 HTTP/1.0\r\n\r\n", 200},
  };
  for (const auto& r : rows) {
    const auto t0 = std::chrono::steady_clock::now();
    const httpReply got = ask(port, r.request);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(got.status, r.status) << r.what << "\n" << got.head;
    EXPECT_LT(got.body.size(), 64u) << r.what;
    // Bounded by the exchange limit, with room for a loaded machine.
    EXPECT_LT(took, 5s) << r.what;
  }
  const httpReply head = ask(port, "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.head.find("Content-Length: "), std::string::npos) << head.head;
  EXPECT_NE(ask(port, rows[1].request).head.find("Allow: GET, HEAD"), std::string::npos);

  // More idle connections than the endpoint serves: the extra ones are
  // closed at once, and the tunnel carries on meanwhile.
  asio::io_context c;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 8; ++i) {
    idle.emplace_back(c);
    idle.back().connect({asio::ip::make_address("127.0.0.1"), port});
  }
  EXPECT_TRUE(echoThrough(publicPort, 100'000));
  idle.clear();

  EXPECT_TRUE(echoThrough(publicPort, 100'000));
  EXPECT_TRUE(rig.eventually([&] { return get(port, "/healthz").status == 200; }));
  EXPECT_EQ(get(port, "/ready").status, 200);
}

// A real Prometheus server on loopback scrapes the endpoint, and its query
// API answers with the byte counter of a transfer.
TEST_F(MetricsEndpoint, APrometheusServerScrapesTheByteCounter) {
  if (std::system("command -v prometheus >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "prometheus is not installed (Debian package prometheus): the scrape test was skipped";
  }
  startEndpoint();
  startTunnel();
  const std::uint16_t publicPort = rig.registeredPort(0);
  ASSERT_NE(publicPort, 0);
  constexpr std::size_t kBytes = 123'457;
  ASSERT_TRUE(echoThrough(publicPort, kBytes));

  // A free port for the server's own web listener.
  std::uint16_t webPort = 0;
  {
    asio::io_context c;
    tcp::acceptor a(c, {asio::ip::make_address("127.0.0.1"), 0});
    webPort = a.local_endpoint().port();
  }
  const auto dir = testsupport::makeTempDir("velmora-prometheus-");
  std::ofstream(dir / "prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                        << "scrape_configs:\n  - job_name: velmora\n    static_configs:\n"
                                        << "      - targets: ['127.0.0.1:" << port << "']\n";
  std::vector<std::string> argText = {"prometheus",
                                      "--config.file=" + (dir / "prometheus.yml").string(),
                                      "--storage.tsdb.path=" + (dir / "data").string(),
                                      "--web.listen-address=127.0.0.1:" + std::to_string(webPort),
                                      "--log.level=warn"};
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string logPath = (dir / "log").string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "prometheus", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);

  const std::regex value("\"value\":\\[[0-9.e+]+,\"([0-9]+)\"\\]");
  std::string answer;
  const bool scraped = rig.eventually(
      [&] {
        boost::system::error_code ec;
        asio::io_context c;
        tcp::socket probe(c);
        probe.connect({asio::ip::make_address("127.0.0.1"), webPort}, ec);
        if (ec) return false;
        probe.close();
        answer = ask(webPort, "GET /api/v1/query?query=velmora_bytes_down_total HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Connection: close\r\n\r\n")
                     .body;
        std::smatch m;
        if (std::regex_search(answer, m, value) && m[1].str() == std::to_string(kBytes)) return true;
        std::this_thread::sleep_for(200ms);
        return false;
      },
      90s);
  ::kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream logFile(logPath);
  const std::string log((std::istreambuf_iterator<char>(logFile)), {});
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(scraped) << "last answer: " << answer << "\nprometheus log:\n" << log;
}

}  // namespace
