// The velmora-devserver program as a user runs it: what it prints, its
// flags, and a clean end on SIGINT or SIGTERM.
#include "temp_dir.hpp"
#include "test_certs.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// Runs the server binary as a child process and judges it from outside: its standard output, its
// exit status and the files it leaves. A run starts when a Program is built; its first two output
// lines give the pin and the address, a real TLS handshake checks that pin, and a signal then ends
// the run. Runs share one state folder unless their arguments name another, so tests about
// identity pass their own. The last test adds a client process and follows it through its log file
// while the server is restarted.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Every run keeps its state in a folder of the test's own, never in the
// user's cache, unless the case names its own.
const std::string& testStateDir() {
  // Made on the first call and kept for the whole process, so later runs find the identity that an
  // earlier one stored.
  static const std::string dir = testsupport::makeTempDir("devserver-program-").string();
  return dir;
}

// Matches by prefix, so both "-state dir" and "-state=dir" count, and so does "-state=" with an
// empty value. That last form lets a test ask for no folder without the default being added.
bool namesState(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.rfind("-state", 0) == 0 || a.rfind("--state", 0) == 0) return true;
  }
  return false;
}

// One run of the program with its standard output on a pipe.
class Program {
 public:
  // Spawns the program at once. If the pipe or the spawn fails, pid_ stays or becomes -1, which
  // started() reports.
  explicit Program(std::vector<std::string> args) {
    // Goes in front because some cases end in a flag without its value: after a trailing
    // "-listen", an appended "-state" would be taken as the address.
    if (!namesState(args)) args.insert(args.begin(), {"-state", testStateDir()});
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // Inserted last so that it lands before "-state" and becomes argv[0].
    args.insert(args.begin(), VELMORA_DEVSERVER_BIN);
    std::vector<char*> argv;
    // The pointers refer into the strings of args, so args must not change between here and the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number, and pid_ is not to be relied on after a failure, so it
    // is set back to -1.
    if (posix_spawn(&pid_, VELMORA_DEVSERVER_BIN, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or read() would never report end of file after the
    // program exits.
    close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    // A child that was already reaped is left alone, because its process id may by now belong to
    // another process. One still running is killed and reaped, so a failed assertion leaves no
    // server behind.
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
      // The buffer is searched before the pipe is read: one read may bring both start lines, and
      // the second must then be returned without waiting.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the check of the time left ends the
      // loop.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      // At end of file or on a read error, an unfinished line in the buffer is not returned.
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

  // Tells whether the spawn worked, not whether the program still runs; pid_ keeps its value after
  // the exit.
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  // Set once waitpid has collected the child, so that the destructor does not signal its id.
  bool exited_ = false;
  std::string buf_;
};

// Connects as a TLS client and computes the pin of the certificate the server shows. On failure
// the error text is returned in place of a pin, so the caller's comparison fails and prints the
// reason.
std::string presentedPin(std::uint16_t port) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  // No verify mode is set, so OpenSSL completes the handshake whoever signed the certificate; the
  // comparison of pins is the check here.
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<asio::ip::tcp::socket> s(ioc, ctx);
  boost::system::error_code ec;
  s.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (!ec) s.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return "handshake failed: " + ec.message();
  // The get1 form hands over a reference of its own, which X509_free below releases.
  X509* cert = SSL_get1_peer_certificate(s.native_handle());
  std::string pin = testsupport::certificatePin(cert);
  X509_free(cert);
  return pin;
}

TEST(DevServerProgram, PrintsPinAndAddressAndStopsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    // Port 0 lets the system choose a free port; the real number is read from the second line.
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

// Status 2 stands for a command line that is refused as written, status 1 for one that is well
// formed but cannot be carried out, such as key files that do not exist or an address without a
// port.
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

// A started program's pin and address, from its first two lines.
struct Started {
  std::string pin;
  std::uint16_t port = 0;
};

// Reads the pin line first and the address line second, and returns nothing if either is late or
// has another form. It consumes both lines, so it works once per run.
std::optional<Started> readStart(Program& p) {
  auto pinLine = p.line();
  auto listenLine = p.line();
  if (!pinLine || !listenLine) return std::nullopt;
  std::smatch pin, where;
  if (!std::regex_match(*pinLine, pin, std::regex("^pin: ([0-9a-f]{64})$"))) return std::nullopt;
  if (!std::regex_match(*listenLine, where, std::regex(R"(^listening on 127\.0\.0\.1:(\d+)$)"))) return std::nullopt;
  return Started{pin[1].str(), static_cast<std::uint16_t>(std::stoi(where[1]))};
}

// One start and orderly stop; the pin it printed, or empty when it failed.
std::string pinOfOneRun(std::vector<std::string> args) {
  args.insert(args.end(), {"-listen", "127.0.0.1:0"});
  Program p(args);
  auto started = readStart(p);
  if (!started) return {};
  EXPECT_EQ(presentedPin(started->port), started->pin) << "the printed pin is not the one presented";
  p.signal(SIGTERM);
  EXPECT_EQ(p.exitStatus(), 0);
  return started->pin;
}

// Binds to port 0 and reads back the number. The acceptor closes on return, so a server can bind
// the same port, as a restart on one address requires.
std::uint16_t freeTcpPort() {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(DevServerProgram, StateFolderKeepsThePinAcrossRestarts) {
  // A folder the server makes itself, parents included.
  const std::string dir = testsupport::makeTempDir("devserver-state-").string() + "/cache/velmora";
  const std::string first = pinOfOneRun({"-state", dir});
  // Must hold before the comparisons below, since two failed runs would both give an empty pin and
  // look equal.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(pinOfOneRun({"-state", dir}), first) << "a restart changed the pin";
  EXPECT_EQ(pinOfOneRun({"-state=" + dir}), first);

  const std::string other = pinOfOneRun({"-state", testsupport::makeTempDir("devserver-state-").string()});
  EXPECT_FALSE(other.empty());
  EXPECT_NE(other, first) << "two state folders share one identity";
  // The empty value keeps the shared test folder from being added, so these two runs have no
  // stored identity in common.
  const std::string fresh1 = pinOfOneRun({"-state="});
  const std::string fresh2 = pinOfOneRun({"-state="});
  EXPECT_FALSE(fresh1.empty());
  EXPECT_NE(fresh1, fresh2) << "with no state folder every start is a new identity";

  // The private keys are the owner's alone; the authority's certificate is
  // for anyone to trust.
  struct stat st{};
  ASSERT_EQ(stat((dir + "/server.pem").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions to compare exactly.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir + "/https-ca-key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // Looks only at the bits for group and others: 0700 passes, 0750 does not.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "state folder made open to others";
  std::ifstream ca(dir + "/https-ca.pem");
  std::stringstream caText;
  caText << ca.rdbuf();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(caText.str().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(caText.str().find("PRIVATE KEY"), std::string::npos);
}

TEST(DevServerProgram, UnreadableKeptIdentityIsNotReplaced) {
  const std::string dir = testsupport::makeTempDir("devserver-state-").string();
  {
    // The inner scope closes the stream, so the text is on disk before the server starts.
    std::ofstream bad(dir + "/server.pem");
    bad << "not a certificate\n";
  }
  Program p({"-state", dir, "-listen", "127.0.0.1:0"});
  // The server must give up rather than write a new identity over the file, which would change the
  // pin its clients hold.
  EXPECT_EQ(p.exitStatus(), 1);
  std::ifstream kept(dir + "/server.pem");
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "not a certificate");
}

// The case a user meets: the server is restarted under a running client,
// which must register again with the pin it was given and, when the server
// is told its public port, get that port back.
TEST(DevServerProgram, RunningClientRegistersAgainAfterARestart) {
  const std::string dir = testsupport::makeTempDir("devserver-state-").string();
  // The port is fixed beforehand, because the client keeps the address it was started with and the
  // second server must listen there again.
  const std::string listen = "127.0.0.1:" + std::to_string(freeTcpPort());
  const std::string publicPort = std::to_string(freeTcpPort());
  const std::vector<std::string> serverArgs{"-state", dir, "-listen", listen, "-public-port", publicPort};

  auto server = std::make_unique<Program>(serverArgs);
  auto started = readStart(*server);
  ASSERT_TRUE(started);

  const std::string logPath = dir + "/client.log";
  const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(logFd, 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The descriptor is close-on-exec, but the copy made by dup2 is not, so the client keeps just
  // its standard error on the log.
  posix_spawn_file_actions_adddup2(&fa, logFd, STDERR_FILENO);
  std::vector<std::string> clientArgs{VELMORA_CLIENT_BIN, "-server", listen, "-cert-pin", started->pin,
                                      "-id", "restart-test", "9"};
  std::vector<char*> argv;
  for (auto& a : clientArgs) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t client = -1;
  ASSERT_EQ(posix_spawn(&client, VELMORA_CLIENT_BIN, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(logFd);
  // Kills and reaps the client on every way out of the test, including an assertion that returns
  // early.
  struct ClientGuard {
    pid_t pid;
    ~ClientGuard() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } guard{client};

  // The public port is part of the text searched for, so a registration that got a different port
  // is not counted.
  const std::string registered = "[client] đăng ký thành công, public port " + publicPort;
  // Opens and reads the log afresh on each call, since another process is still appending to it.
  auto countIn = [&](const std::string& what) {
    std::ifstream in(logPath);
    std::stringstream text;
    text << in.rdbuf();
    std::size_t n = 0;
    for (auto at = text.str().find(what); at != std::string::npos; at = text.str().find(what, at + 1)) ++n;
    return n;
  };
  // The count covers the whole log: waitFor(2) after the restart means the first registration and
  // one more.
  auto waitFor = [&](std::size_t registrations) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (countIn(registered) < registrations && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    return countIn(registered) >= registrations;
  };
  ASSERT_TRUE(waitFor(1)) << "first registration never logged";

  server->signal(SIGTERM);
  // The old server must be gone before the next line, because the new Program is started before
  // the old object is released, and both use the same ports.
  ASSERT_EQ(server->exitStatus(), 0);
  server = std::make_unique<Program>(serverArgs);
  auto again = readStart(*server);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pin, started->pin);
  EXPECT_TRUE(waitFor(2)) << "the client did not register with the restarted server on its public port";
  EXPECT_EQ(countIn("fingerprint mismatch"), 0u);
}

}  // namespace
