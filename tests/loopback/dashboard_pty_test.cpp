// The dashboard on a real pseudo-terminal: it must draw, take q and ESC as
// stop requests, and hand the terminal back (cursor shown, keys echoed and
// line-edited again) however the process ends. A stand-in client runs as a
// child process so that signals and exit() can be exercised for real.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

const std::string kEnter = "\033[2J\033[H\033[?25l";
const std::string kLeave = "\033[?25h\033[2J\033[H";
const std::string kFrameMark = "Press 'q' or ESC to quit";

std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// A child process and the master side of its terminal (or the read end of
// its standard output).
class child {
 public:
  ~child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Starts the stand-in client with its terminal on a fresh pseudo-terminal.
  bool startInPty(std::vector<std::string> flags) {
    std::vector<std::string> args{VELMORA_DASHBOARD_CHILD_BIN};
    args.insert(args.end(), flags.begin(), flags.end());
    auto argv = argvOf(args);
    winsize ws{30, 100, 0, 0};
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid_ > 0;
  }

  // Starts it with standard output on a pipe and no terminal at all.
  bool startWithPipe(std::vector<std::string> flags) {
    std::vector<std::string> args{VELMORA_DASHBOARD_CHILD_BIN};
    args.insert(args.end(), flags.begin(), flags.end());
    auto argv = argvOf(args);
    int p[2];
    if (::pipe(p) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int devNull = ::open("/dev/null", O_RDWR);
      ::dup2(devNull, STDIN_FILENO);
      ::dup2(p[1], STDOUT_FILENO);
      ::dup2(devNull, STDERR_FILENO);
      ::setsid();  // no controlling terminal either
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(p[1]);
    fd_ = p[0];
    return pid_ > 0;
  }

  // Reads output until `done` holds or the time is up.
  bool readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(out_)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      if (!pump(20) && exited_) return done(out_);
    }
    return true;
  }

  // Keeps reading until the child has exited and its output is drained.
  bool waitExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exited_ && std::chrono::steady_clock::now() < end) pump(20);
    if (!exited_) return false;
    while (pump(50)) {
    }
    return true;
  }

  bool running() {
    reap();
    return !exited_;
  }

  void send(const std::string& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void signal(int signo) { ::kill(pid_, signo); }

  // The terminal's mode as the child left it (the master reports the
  // terminal side's settings).
  tcflag_t localModes() const {
    termios t{};
    ::tcgetattr(fd_, &t);
    return t.c_lflag;
  }

  const std::string& out() const { return out_; }
  int status() const { return status_; }

 private:
  // One poll and read; false when nothing more could be read.
  bool pump(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    bool got = false;
    if (::poll(&p, 1, timeoutMs) > 0) {
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        out_.append(buf, static_cast<std::size_t>(n));
        got = true;
      }
    }
    reap();
    return got;
  }

  void reap() {
    if (exited_) return;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string out_;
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
  for (const int signo : {SIGINT, SIGTERM}) {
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
    ASSERT_TRUE(ch.startInPty({c.flag}));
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
      {"exit()", {"--abandon-after-ms=300"}},
      {"quick_exit()", {"--abandon-after-ms=300", "--quick-exit"}},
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

}  // namespace
