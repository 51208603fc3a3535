#pragma once
// A program run as a child process on a fresh pseudo-terminal (or with its
// standard output on a pipe), and the master side the test reads and types
// into.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

class ptyChild {
 public:
  explicit ptyChild(std::string program) : program_(std::move(program)) {}
  ~ptyChild() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Starts the program with its terminal on a fresh pseudo-terminal.
  bool startInPty(std::vector<std::string> flags) {
    std::vector<std::string> args{program_};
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
    std::vector<std::string> args{program_};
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

  std::string program_;
  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string out_;
};

}  // namespace testsupport
