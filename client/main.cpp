#include "log.hpp"
#include "startup.hpp"
#include "supervisor.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  using namespace velmora;
  auto started = startup(std::vector<std::string>(argv, argv + argc));
  if (!started.record) {
    std::fwrite(started.standardOutput.data(), 1, started.standardOutput.size(), stdout);
    std::fwrite(started.standardError.data(), 1, started.standardError.size(), stderr);
    std::fflush(stdout);
    if (!started.fatalMessage.empty()) fatalLine(started.fatalMessage);
    return started.exitStatus;
  }
  client& c = *started.record;

  // The supervisor runs on this thread; every other task runs on the pool.
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < workers; ++i) pool.emplace_back([&io] { io.run(); });
  c.executor = io.get_executor();

  const async::Error err = run(c);
  if (err) fatalLine("[client] lỗi: " + err.text());

  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}
