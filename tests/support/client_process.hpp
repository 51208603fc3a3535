#pragma once
// The built client program as a child process with its own environment, for
// tests of what other processes see of it. Linux only (loopback tests).
//
// Thread safety: one thread uses a process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

class ClientProcess {
 public:
  // `env` entries ("NAME=value") come on top of this process's environment.
  ClientProcess(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {}) {
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText(env);
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(errPipe[1]);
    err_ = errPipe[0];
  }

  ~ClientProcess() {
    if (pid_ > 0 && status_ < -1) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(10));
    }
    if (err_ >= 0) close(err_);
  }

  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& standardError() const { return errText_; }

  // Reads standard error until it holds `text` or `timeout` passes.
  bool waitForError(const std::string& text, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (errText_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // The exit status, or -1 when it did not exit by itself in time.
  int wait(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (status_ < -1) {
      int ws = 0;
      const pid_t r = waitpid(pid_, &ws, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        break;
      }
      if (r < 0 || std::chrono::steady_clock::now() >= until) return -1;
      readSome(20);
    }
    while (readSome(0)) {
    }
    return status_;
  }

  // What other processes read as this one's command line.
  std::string procCmdline() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/cmdline", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  bool readSome(int timeoutMs) {
    if (err_ < 0) return false;
    pollfd p{err_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(err_, buf, sizeof buf);
    if (n <= 0) {
      close(err_);
      err_ = -1;
      return false;
    }
    errText_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  int status_ = -2;  // -2: still running
  std::string errText_;
};

}  // namespace testsupport
