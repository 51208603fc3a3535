// The velmora-devserver program as a user runs it: what it prints, its
// flags, and a clean end on SIGINT or SIGTERM.
#include "test_certs.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// One run of the program with its standard output on a pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    args.insert(args.begin(), VELMORA_DEVSERVER_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, VELMORA_DEVSERVER_BIN, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // The next line of standard output, or nothing if none came in time.
  std::optional<std::string> line(std::chrono::milliseconds within = 10s) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void signal(int sig) { kill(pid_, sig); }

  // The exit status, or -1 when it did not end in time.
  int exitStatus(std::chrono::milliseconds within = 10s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string buf_;
};

std::string presentedPin(std::uint16_t port) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<asio::ip::tcp::socket> s(ioc, ctx);
  boost::system::error_code ec;
  s.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (!ec) s.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return "handshake failed: " + ec.message();
  X509* cert = SSL_get1_peer_certificate(s.native_handle());
  std::string pin = testsupport::certificatePin(cert);
  X509_free(cert);
  return pin;
}

TEST(DevServerProgram, PrintsPinAndAddressAndStopsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    Program p({"-listen", "127.0.0.1:0"});
    ASSERT_TRUE(p.started());
    auto pinLine = p.line();
    auto listenLine = p.line();
    ASSERT_TRUE(pinLine && listenLine);
    std::smatch pin, where;
    ASSERT_TRUE(std::regex_match(*pinLine, pin, std::regex("^pin: ([0-9a-f]{64})$"))) << *pinLine;
    ASSERT_TRUE(std::regex_match(*listenLine, where, std::regex(R"(^listening on 127\.0\.0\.1:(\d+)$)")))
        << *listenLine;
    // The printed pin is the one a client computes from what it is shown.
    EXPECT_EQ(presentedPin(static_cast<std::uint16_t>(std::stoi(where[1]))), pin[1].str());
    p.signal(sig);
    EXPECT_EQ(p.exitStatus(), 0);
  }
}

TEST(DevServerProgram, FlagErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{"-help"}, 0},
      {{"--help"}, 0},
      {{"-no-such-flag", "x"}, 2},
      {{"-listen"}, 2},
      {{"-public-port", "70000"}, 2},
      {{"-public-port", "12ab"}, 2},
      {{"-cert", "/nonexistent.crt"}, 2},  // a certificate without its key
      {{"stray"}, 2},
      {{"-cert=/nonexistent.crt", "-key=/nonexistent.key", "-listen=127.0.0.1:0"}, 1},
      {{"-listen", "127.0.0.1"}, 1},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Program p(c.args);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.exitStatus(), c.status);
  }
}

}  // namespace
