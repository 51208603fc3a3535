// Cost of the TLS settings every server connection asks for (each TCP data
// connection pays it once before its handshake): a shared context, built
// again only when the pin or the roots change.
#include "core/config.hpp"
#include "core/log.hpp"
#include "transport/server_dial.hpp"

#include <benchmark/benchmark.h>

namespace {

void BM_buildTLSConfig(benchmark::State& state) {
  velmora::setLogSink([](std::string_view) {});
  velmora::config c;
  c.serverAddr = "tunnel.example:8882";
  if (state.range(0)) c.certFingerprint = std::string(64, 'a');
  for (auto _ : state) {
    auto cfg = velmora::buildTLSConfig(c);
    benchmark::DoNotOptimize(cfg.context.get());
  }
  velmora::setLogSink(nullptr);
}
BENCHMARK(BM_buildTLSConfig)->Arg(0)->Arg(1)->ArgName("pinned");

}  // namespace
