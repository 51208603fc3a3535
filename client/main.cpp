#include "core/log.hpp"
#include "platform/open_file_limit.hpp"
#include "core/startup.hpp"
#include "control/supervisor.hpp"

#include "async/io_pool.hpp"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace velmora;
  // Made before the record so that it goes after it: the connections the
  // record still holds at the end deregister from their loops as they go.
  async::IoPool loops(async::IoPool::defaultSize(2));
  auto started = startup(std::vector<std::string>(argv, argv + argc));
  if (!started.record) {
    std::fwrite(started.standardOutput.data(), 1, started.standardOutput.size(), stdout);
    std::fwrite(started.standardError.data(), 1, started.standardError.size(), stderr);
    std::fflush(stdout);
    if (!started.fatalMessage.empty()) fatalLine(started.fatalMessage);
    return started.exitStatus;
  }
  client& c = *started.record;

  // The supervisor runs on this thread; every other task runs on the loops,
  // and each forwarded connection stays on the loop it was given.
  platform::raiseOpenFileLimit();
  loops.start();
  c.executor = loops.first().get_executor();
  c.connectionExecutor = [&loops] { return loops.next(); };

  const async::Error err = run(c);
  if (err) fatalLine("[client] lỗi: " + err.text());

  loops.stop();
  return 0;
}
