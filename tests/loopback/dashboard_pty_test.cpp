// The dashboard on a real pseudo-terminal: it must draw, take q and ESC as
// stop requests, and hand the terminal back (cursor shown, keys echoed and
// line-edited again) however the process ends. A stand-in client runs as a
// child process so that signals and exit() can be exercised for real.
#include "core/server.hpp"
#include "pty_child.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

const std::string kEnter = "\033[2J\033[H\033[?25l";
const std::string kLeave = "\033[?25h\033[2J\033[H";
const std::string kFrameMark = "Press 'q' or ESC to quit";

// The stand-in client on a pseudo-terminal of its own.
class child : public testsupport::ptyChild {
 public:
  child() : ptyChild(VELMORA_DASHBOARD_CHILD_BIN) {}
};

bool hasFrame(const std::string& out) { return out.find(kFrameMark) != std::string::npos; }

int exitCode(const child& ch) { return WIFEXITED(ch.status()) ? WEXITSTATUS(ch.status()) : -1; }

// The terminal is back in the state a shell expects, and the screen was
// handed back after the last frame.
void expectTerminalHandedBack(const child& ch, const std::string& what) {
  const std::string& out = ch.out();
  EXPECT_EQ(out.rfind(kEnter, 0), 0u) << what << ": the panel starts by clearing and hiding the cursor";
  const auto leave = out.rfind(kLeave);
  ASSERT_NE(leave, std::string::npos) << what << ": cursor never shown again";
  const auto lastFrame = out.rfind(kFrameMark);
  if (lastFrame != std::string::npos) {
    EXPECT_GT(leave, lastFrame) << what << ": a frame was drawn after the hand-back";
  }
  const tcflag_t modes = ch.localModes();
  EXPECT_TRUE(modes & ECHO) << what << ": echo left off";
  EXPECT_TRUE(modes & ICANON) << what << ": line editing left off";
}

TEST(DashboardPty, QuitKeysStopTheClientAndHandBackTheTerminal) {
  struct Case {
    const char* name;
    std::string keys;
  } cases[] = {{"q", "q"}, {"Q", "Q"}, {"ESC", "\033"}};
  for (const auto& c : cases) {
    child ch;
    ASSERT_TRUE(ch.startInPty({}));
    ASSERT_TRUE(ch.readUntil(hasFrame, 5s)) << c.name << ": no frame; output: " << ch.out();
    EXPECT_FALSE(ch.localModes() & ECHO) << c.name << ": keys would print over the panel";
    ch.send(c.keys);
    ASSERT_TRUE(ch.waitExit(5s)) << c.name << ": still running after the key";
    EXPECT_EQ(exitCode(ch), 11) << c.name << ": exitFlag not set";
    expectTerminalHandedBack(ch, c.name);
  }
}

TEST(DashboardPty, ArrowKeysAndTypingNeitherQuitNorEcho) {
  child ch;
  ASSERT_TRUE(ch.startInPty({}));
  ASSERT_TRUE(ch.readUntil(hasFrame, 5s)) << ch.out();
  const auto before = ch.out().size();
  ch.send("\033[A\033OBzz\033[15~");
  // Several times the ESC wait.
  ch.readUntil([](const std::string&) { return false; }, 200ms);
  EXPECT_TRUE(ch.running()) << "an arrow or function key stopped the client";
  const std::string after = ch.out().substr(before);
  EXPECT_EQ(after.find("zz"), std::string::npos) << "typed keys echoed";
  EXPECT_EQ(after.find("^["), std::string::npos) << "escape keys echoed";
  ch.send("q");
  ASSERT_TRUE(ch.waitExit(5s));
  EXPECT_EQ(exitCode(ch), 11);
  expectTerminalHandedBack(ch, "after arrows");
}

TEST(DashboardPty, StopSignalsStopTheClientAndHandBackTheTerminal) {
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    child ch;
    ASSERT_TRUE(ch.startInPty({}));
    ASSERT_TRUE(ch.readUntil(hasFrame, 5s)) << ch.out();
    ch.signal(signo);
    ASSERT_TRUE(ch.waitExit(5s)) << "signal " << signo;
    EXPECT_EQ(exitCode(ch), 11) << "signal " << signo << ", status " << ch.status();
    expectTerminalHandedBack(ch, "signal " + std::to_string(signo));
  }
}

TEST(DashboardPty, InterruptKeyReachesTheClientAsASignal) {
  child ch;
  ASSERT_TRUE(ch.startInPty({}));
  ASSERT_TRUE(ch.readUntil(hasFrame, 5s)) << ch.out();
  ch.send("\003");  // Ctrl-C typed on the terminal
  ASSERT_TRUE(ch.waitExit(5s)) << "Ctrl-C ignored while the panel is up";
  EXPECT_EQ(exitCode(ch), 11) << "status " << ch.status();
  expectTerminalHandedBack(ch, "Ctrl-C");
}

TEST(DashboardPty, RepeatedStopRequestEndsTheProcessAtOnce) {
  struct Case {
    const char* name;
    std::string flag;
    int signalsBeforeTheLast;
  } cases[] = {
      {"second interrupt while the tear-down hangs", "--hang-teardown", 1},
      {"interrupt after an earlier session asked to stop", "--stop-requested", 0},
  };
  for (const auto& c : cases) {
    child ch;
    // A frame every millisecond keeps one on its way to the terminal when
    // the last interrupt arrives; it must still land before the hand-back.
    ASSERT_TRUE(ch.startInPty({c.flag, "--tick-ms=1"}));
    ASSERT_TRUE(ch.readUntil(hasFrame, 5s)) << c.name << ": " << ch.out();
    for (int i = 0; i < c.signalsBeforeTheLast; ++i) {
      ch.signal(SIGINT);
      ch.readUntil([](const std::string&) { return false; }, 100ms);
      ASSERT_TRUE(ch.running()) << c.name << ": the stuck tear-down ended after all";
    }
    ch.signal(SIGINT);
    ASSERT_TRUE(ch.waitExit(5s)) << c.name << ": the interrupt did not end the process";
    EXPECT_TRUE(WIFSIGNALED(ch.status()) && WTERMSIG(ch.status()) == SIGINT) << c.name << ": status " << ch.status();
    expectTerminalHandedBack(ch, c.name);
  }
}

TEST(DashboardPty, SessionEndHandsBackTheTerminalWithoutStopping) {
  child ch;
  ASSERT_TRUE(ch.startInPty({"--end-after-ms=300"}));
  ASSERT_TRUE(ch.waitExit(5s));
  EXPECT_EQ(exitCode(ch), 10) << "a server-side end must not ask the client to stop";
  EXPECT_TRUE(hasFrame(ch.out()));
  expectTerminalHandedBack(ch, "session end");
}

TEST(DashboardPty, ExitWithThePanelUpHandsBackTheTerminal) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
  } cases[] = {
      // A frame every millisecond: one is on its way when the process ends.
      {"exit()", {"--abandon-after-ms=300", "--tick-ms=1"}},
      {"quick_exit()", {"--abandon-after-ms=300", "--quick-exit", "--tick-ms=1"}},
  };
  for (const auto& c : cases) {
    child ch;
    ASSERT_TRUE(ch.startInPty(c.flags));
    ASSERT_TRUE(ch.waitExit(5s)) << c.name;
    EXPECT_EQ(exitCode(ch), 7) << c.name;
    EXPECT_TRUE(hasFrame(ch.out())) << c.name;
    expectTerminalHandedBack(ch, c.name);
  }
}

// Leaving while the terminal takes no output (Ctrl-S): the exit hook's
// hand-back waits a moment for room and then gives up rather than holding
// the exit for as long as the terminal stays stopped. Its mode is put back
// all the same.
TEST(DashboardPty, ExitWhileTheTerminalIsStoppedEndsTheProcess) {
  child ch;
  ASSERT_TRUE(ch.startInPty({"--abandon-after-ms=1000", "--tick-ms=1"}));
  ASSERT_TRUE(ch.readUntil(hasFrame, 5s));
  ch.send("\x13");  // Ctrl-S
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(ch.waitExit(10s)) << "the exit waits on the stopped terminal";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
  EXPECT_EQ(exitCode(ch), 7);
  const tcflag_t modes = ch.localModes();
  EXPECT_TRUE(modes & ECHO) << "echo left off";
  EXPECT_TRUE(modes & ICANON) << "line editing left off";
  std::printf("left %lld ms after the terminal was stopped (1000 ms of it planned)\n",
              static_cast<long long>(took.count()));
}

TEST(DashboardPty, NoFrameBeforeTheFirstStatusRecord) {
  child ch;
  ASSERT_TRUE(ch.startInPty({"--no-traffic"}));
  ASSERT_TRUE(ch.readUntil([](const std::string& out) { return out.find(kEnter) != std::string::npos; }, 5s));
  // Ten of the panel's own ticks.
  ch.readUntil([](const std::string&) { return false; }, 200ms);
  EXPECT_FALSE(hasFrame(ch.out()));
  ch.send("q");
  ASSERT_TRUE(ch.waitExit(5s));
  EXPECT_EQ(exitCode(ch), 11);
  EXPECT_EQ(ch.out(), kEnter + kLeave);
}

TEST(DashboardPty, NothingWrittenWithoutADashboard) {
  struct Case {
    const char* name;
    bool pty;
    const char* ui;
  } cases[] = {
      {"standard output is a pipe", false, "--ui=auto"},
      {"dashboard switched off on a terminal", true, "--ui=off"},
  };
  for (const auto& c : cases) {
    child ch;
    const std::vector<std::string> flags{c.ui, "--end-after-ms=200"};
    ASSERT_TRUE(c.pty ? ch.startInPty(flags) : ch.startWithPipe(flags)) << c.name;
    ASSERT_TRUE(ch.waitExit(5s)) << c.name;
    EXPECT_EQ(exitCode(ch), 10) << c.name;
    EXPECT_EQ(ch.out(), "") << c.name;
  }
}

// The client program itself on a pseudo-terminal, registered with a
// loopback development server: a stop the user asks for ends it quietly,
// with no report of a lost control connection, while a connection the
// server ends is still reported.
const std::string kLostLine = "[client] control lỗi: ";

class ClientStopPty : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options o;
    o.listen = "127.0.0.1:0";
    o.threads = 1;
    server = std::make_unique<devserver::Server>(o);
    auto r = server->start();
    ASSERT_TRUE(r) << r.error().text();
    info = *r;
  }
  void TearDown() override {
    if (server) server->stop();
  }

  // The client's flags for a tcp tunnel to this server; the local service
  // is never dialled, since no public connection arrives.
  std::vector<std::string> clientFlags() const {
    return {"-server", info.address, "-cert-pin", info.pin, "-id", "stop-test", "9"};
  }

  std::unique_ptr<devserver::Server> server;
  devserver::StartInfo info;
};

TEST_F(ClientStopPty, DeliberateStopLogsNoLostConnection) {
  struct Case {
    const char* name;
    std::string keys;  // typed on the terminal; empty: send `signo`
    int signo;
  } cases[] = {
      {"q", "q", 0},          {"ESC", "\033", 0},         {"Ctrl-C", "\003", 0},
      {"SIGTERM", "", SIGTERM}, {"SIGINT", "", SIGINT}, {"SIGHUP", "", SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ptyChild ch(VELMORA_CLIENT_BIN);
    ASSERT_TRUE(ch.startInPty(clientFlags()));
    ASSERT_TRUE(ch.readUntil(hasFrame, 10s)) << ch.out();
    if (c.keys.empty()) ch.signal(c.signo);
    else ch.send(c.keys);
    ASSERT_TRUE(ch.waitExit(10s)) << ch.out();
    EXPECT_TRUE(WIFEXITED(ch.status()) && WEXITSTATUS(ch.status()) == 0) << "status " << ch.status();
    EXPECT_EQ(ch.out().find(kLostLine), std::string::npos) << ch.out();
  }
}

TEST_F(ClientStopPty, ServerEndingTheConnectionIsStillReported) {
  testsupport::ptyChild ch(VELMORA_CLIENT_BIN);
  ASSERT_TRUE(ch.startInPty(clientFlags()));
  ASSERT_TRUE(ch.readUntil(hasFrame, 10s)) << ch.out();
  server->stop();
  EXPECT_TRUE(ch.readUntil([](const std::string& out) { return out.find(kLostLine) != std::string::npos; }, 10s))
      << ch.out();
  EXPECT_TRUE(ch.running()) << "the client must go on and reconnect";
}

}  // namespace
