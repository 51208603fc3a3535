// Control messages carry HTTP bodies of up to 10 MiB as base64 inside JSON;
// these measure the codec on such a message in bytes of JSON text per second.
#include "tunnel/message_codec.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

tunnel::Message bigMessage() {
  tunnel::Message m;
  m.Type = "http_response";
  m.ID = "req-1";
  m.StatusCode = 200;
  m.Headers = {{"Content-Type", "application/octet-stream"}};
  m.Body.resize(10 * 1024 * 1024);
  std::mt19937 rng(1);
  for (auto& b : m.Body) b = static_cast<std::uint8_t>(rng() >> 24);
  return m;
}

void BM_Encode10MiBBody(benchmark::State& state) {
  const tunnel::Message m = bigMessage();
  std::string out;
  for (auto _ : state) {
    out.clear();
    tunnel::EncodeMessage(m, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_Encode10MiBBody)->Unit(benchmark::kMillisecond);

// Fed in 64 KiB pieces, as the control connection's reader delivers them.
void BM_Decode10MiBBody(benchmark::State& state) {
  const std::string wire = tunnel::EncodeMessage(bigMessage());
  constexpr std::size_t kChunk = 65536;
  tunnel::Message m;
  tunnel::Decoder dec;
  for (auto _ : state) {
    std::size_t fed = 0;
    for (;;) {
      auto step = dec.Next(m);
      if (!step.needMore) {
        if (step.error) state.SkipWithError(step.error.text().c_str());
        break;
      }
      const std::size_t n = std::min(kChunk, wire.size() - fed);
      dec.Feed(std::string_view(wire).substr(fed, n));
      fed += n;
    }
    benchmark::DoNotOptimize(m.Body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(BM_Decode10MiBBody)->Unit(benchmark::kMillisecond);

}  // namespace
