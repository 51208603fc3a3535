#include "control/supervisor.hpp"
#include "core/client.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "app/startup.hpp"
#include "inspect/capture_store.hpp"
#include "monitor/metrics_endpoint.hpp"
#include "platform/command_line.hpp"
#include "platform/console_output.hpp"
#include "platform/open_file_limit.hpp"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace velmora;
  auto started = startup(platform::commandLineArguments(argc, argv));
  platform::hideArgumentTails(argc, argv, started.secrets);
  if (!started.settings) {
    // Byte for byte: the version report is read by programs.
    if (!started.standardOutput.empty()) platform::writeStdout(started.standardOutput);
    if (!started.standardError.empty()) platform::writeStderr(started.standardError);
    if (!started.fatalMessage.empty()) fatalLine(started.fatalMessage);
    return started.exitStatus;
  }

  platform::raiseOpenFileLimit();
  // The client outlives the loops: a task the loops drop at the end may still
  // reach it as its frame goes. By then the client holds no connection of
  // its own (the supervisor ends only after the session's tear-down).
  client c;
  c.cfg = std::move(*started.settings);
  runtime loops;
  c.loops = &loops;
  std::shared_ptr<metricsEndpoint> metrics;
  if (c.cfg.inspect) c.inspector = std::make_shared<captureStore>();
  if (!c.cfg.metricsAddr.empty()) {
    loops.enableMonitor();
    // Checked by start-up already.
    auto opened = metricsEndpoint::open(c, loops.monitor(), *parseMetricsAddress(c.cfg.metricsAddr));
    if (!opened) fatalLine("[client] metrics endpoint: " + opened.error().text());
    metrics = std::move(*opened);
  }
  loops.start();
  if (metrics) {
    metrics->start();
    logLine("[client] metrics endpoint: http://" + metrics->address() + "/metrics");
    if (c.inspector) logLine("[client] inspector: http://" + metrics->address() + "/inspect/");
  }

  const async::Error err = run(c);
  if (err) fatalLine("[client] lỗi: " + err.text());

  // Forwarded connections may still be copying: stopping the group closes
  // them, and they must end before the loops and the client they use go.
  // The last session's connection goes before its loop does.
  if (metrics) metrics->stop();
  c.tasks.stop();
  c.tasks.joinFor(std::chrono::seconds(5));
  loops.stop();
  c.session.store(nullptr);
  return 0;
}
