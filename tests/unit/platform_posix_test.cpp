#include "platform/console.hpp"
#include "platform/console_terminal.hpp"
#include "platform/read_file.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace velmora {
namespace {

// Points standard output at `fd` for the life of the object.
class stdoutRedirect {
 public:
  explicit stdoutRedirect(int fd) : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    dup2(fd, STDOUT_FILENO);
  }
  ~stdoutRedirect() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(Console, OnlyATerminalCountsAsInteractive) {
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);

  {
    stdoutRedirect r(null);
    EXPECT_FALSE(isInteractiveConsole());
  }
  {
    stdoutRedirect r(pipeFds[1]);
    EXPECT_FALSE(isInteractiveConsole());
  }
  {
    stdoutRedirect r(terminal);
    EXPECT_TRUE(isInteractiveConsole());
  }
  for (const int fd : {null, pipeFds[0], pipeFds[1], terminal, master}) close(fd);
}

// Opening a directory succeeds here; reading it is what fails.
TEST(PosixFiles, ADirectoryFailsOnRead) {
  const auto dir = testsupport::makeTempDir("velmora-posix-files-");
  auto r = readWholeFile(dir.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read " + dir.string() + ": is a directory");
  std::filesystem::remove_all(dir);
}

// The process ends (exit(), or a second interrupt) while the console writer
// is in the middle of a frame: the frame must land before the screen is
// handed back, and no frame may follow the hand-back, or the panel is drawn
// over the shell.
TEST(TerminalHandBack, WaitsForTheFrameOnItsWayAndDropsLaterOnes) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  std::promise<void> inFrame, letGo;
  auto letGoSignal = letGo.get_future().share();
  std::string screenWhileFramePending, screen;
  bool laterFrameWritten = false;
  {
    stdoutRedirect redirect(pipeFds[1]);
    platform::armScreenRestore("<leave>");
    std::thread writer([&] {
      platform::writePanelFrame(
          [&](std::string_view) {
            inFrame.set_value();
            letGoSignal.wait();
            return true;
          },
          "frame");
    });
    inFrame.get_future().wait();
    std::thread restorer([] { platform::restoreTerminal(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    char buf[64];
    const ssize_t early = read(pipeFds[0], buf, sizeof buf);
    if (early > 0) screenWhileFramePending.assign(buf, static_cast<std::size_t>(early));
    letGo.set_value();
    writer.join();
    restorer.join();
    const ssize_t n = read(pipeFds[0], buf, sizeof buf);
    if (n > 0) screen.assign(buf, static_cast<std::size_t>(n));
    platform::writePanelFrame(
        [&](std::string_view) {
          laterFrameWritten = true;
          return true;
        },
        "late frame");
    // Leaves the panel state as a fresh process has it.
    platform::armScreenRestore("");
    platform::disarmScreenRestore();
  }
  close(pipeFds[0]);
  close(pipeFds[1]);
  EXPECT_EQ(screenWhileFramePending, "") << "the screen was handed back under a frame being written";
  EXPECT_EQ(screen, "<leave>");
  EXPECT_FALSE(laterFrameWritten) << "a frame was written after the hand-back";
}

}  // namespace
}  // namespace velmora
