// Allocations per datagram in the UDP codecs: what it takes to send one
// payload and to accept one datagram, in each channel mode, through the
// calls that return fresh vectors and through the ones that fill buffers
// the caller keeps (the client's way). The "allocs" counter is per datagram; steady state is what counts,
// so every run warms up first (the replay guard's window is full, the cipher
// contexts are keyed).
//
//   build/bench/udp_alloc_bench --benchmark_counters_tabular=true
#include "counting_new.hpp"

#include "tunnel/public_udp_frame.hpp"
#include "tunnel/replay_guard.hpp"
#include "tunnel/udp_cipher.hpp"
#include "tunnel/udp_packet.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPayload = 1200;
const std::string kKey = "proxy-key-0123456789";
const std::string kClient = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kSession = "0b5f1a5e-6f4c-4d2b-9a51-3c2d1e0f9a8b";
const Bytes kSecret(32, 0x42);
const Bytes kPayloadBytes(kPayload, 0x61);

// Runs `step` untimed to warm up, then counts its allocations per call on
// this thread.
template <class Step>
void countPerDatagram(benchmark::State& state, Step step) {
  for (int i = 0; i < 5000; ++i) step();
  benchalloc::countHere = true;
  const auto before = benchalloc::counted.load();
  for (auto _ : state) step();
  const auto n = benchalloc::counted.load() - before;
  benchalloc::countHere = false;
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(n) / static_cast<double>(state.iterations()));
  // 1 when OpenSSL's own allocations are in the count too.
  state.counters["openssl_counted"] = benchalloc::opensslCounted ? 1 : 0;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

Bytes legacyDatagram(bool sealed) {
  Bytes payload = kPayloadBytes;
  if (sealed) payload = *tunnel::EncryptUDP(kSecret, payload);
  return tunnel::buildUDPMessage(tunnel::kUDPData, kKey, kSession, payload);
}

// ---- the owning calls: a fresh vector or string for every result ----

void BM_LegacySend(benchmark::State& state) {
  const bool sealed = state.range(0) != 0;
  countPerDatagram(state, [&] {
    if (sealed) {
      auto s = tunnel::EncryptUDP(kSecret, kPayloadBytes);
      auto m = tunnel::buildUDPMessage(tunnel::kUDPData, kKey, kSession, *s);
      benchmark::DoNotOptimize(m);
    } else {
      auto m = tunnel::buildUDPMessage(tunnel::kUDPData, kKey, kSession, kPayloadBytes);
      benchmark::DoNotOptimize(m);
    }
  });
}
BENCHMARK(BM_LegacySend)->ArgName("sealed")->Arg(0)->Arg(1);

void BM_LegacyReceive(benchmark::State& state) {
  const bool sealed = state.range(0) != 0;
  const Bytes datagram = legacyDatagram(sealed);
  countPerDatagram(state, [&] {
    auto check = tunnel::CheckUDPPacket(datagram, kKey, false);
    if (sealed) {
      auto opened = tunnel::DecryptUDP(kSecret, check.Packet.Payload);
      benchmark::DoNotOptimize(opened);
    }
    benchmark::DoNotOptimize(check);
  });
}
BENCHMARK(BM_LegacyReceive)->ArgName("sealed")->Arg(0)->Arg(1);

void BM_PublicSend(benchmark::State& state) {
  countPerDatagram(state, [&] {
    auto f = tunnel::EncodePublicUDP(kSecret, kClient, tunnel::kPublicUDPData, kSession,
                                     tunnel::kPublicUDPClientToServer, kPayloadBytes);
    benchmark::DoNotOptimize(f);
  });
}
BENCHMARK(BM_PublicSend);

// Each datagram is a fresh frame (a fresh nonce), as on the wire, so the
// replay guard records one and forgets the oldest every time. Frames are
// sealed outside the count, a batch at a time (the time shown includes
// that; only the counter matters here).
void BM_PublicReceive(benchmark::State& state) {
  tunnel::PublicUDPReplayGuard replay(tunnel::kPublicUDPReplayWindow);
  std::vector<Bytes> frames;
  for (int i = 0; i < 1024; ++i) {
    frames.push_back(*tunnel::EncodePublicUDP(kSecret, kClient, tunnel::kPublicUDPData, kSession,
                                              tunnel::kPublicUDPServerToClient, kPayloadBytes));
  }
  std::size_t next = 0;
  auto refill = [&] {
    // Fresh nonces for the next round, outside the count.
    const bool was = benchalloc::countHere;
    benchalloc::countHere = false;
    for (auto& f : frames) {
      f = *tunnel::EncodePublicUDP(kSecret, kClient, tunnel::kPublicUDPData, kSession,
                                   tunnel::kPublicUDPServerToClient, kPayloadBytes);
    }
    benchalloc::countHere = was;
    next = 0;
  };
  countPerDatagram(state, [&] {
    if (next == frames.size()) refill();
    auto d = tunnel::DecodePublicUDP(kSecret, frames[next++], tunnel::kPublicUDPServerToClient);
    const bool fresh = d && replay.Accept(d->Nonce);
    benchmark::DoNotOptimize(fresh);
    benchmark::DoNotOptimize(d);
  });
}
BENCHMARK(BM_PublicReceive);

// ---- into caller buffers, kept across datagrams, as the client now does ----

void BM_LegacySendInto(benchmark::State& state) {
  const bool sealed = state.range(0) != 0;
  Bytes packet;
  countPerDatagram(state, [&] {
    if (sealed) {
      const std::size_t head = tunnel::udpMessageHeadSize(tunnel::kUDPData, kKey, kSession);
      packet.resize(head + kPayload + tunnel::kUDPSealOverhead);
      tunnel::writeUDPMessageHead(packet, tunnel::kUDPData, kKey, kSession);
      auto err = tunnel::SealUDP(kSecret, kPayloadBytes, std::span(packet).subspan(head));
      benchmark::DoNotOptimize(err);
    } else {
      tunnel::buildUDPMessage(packet, tunnel::kUDPData, kKey, kSession, kPayloadBytes);
    }
    benchmark::DoNotOptimize(packet.data());
  });
}
BENCHMARK(BM_LegacySendInto)->ArgName("sealed")->Arg(0)->Arg(1);

void BM_LegacyReceiveInto(benchmark::State& state) {
  const bool sealed = state.range(0) != 0;
  const Bytes datagram = legacyDatagram(sealed);
  Bytes opened(65535);
  countPerDatagram(state, [&] {
    auto check = tunnel::CheckUDPPacketView(datagram, kKey, false);
    if (sealed) {
      auto n = tunnel::OpenUDP(kSecret, check.Packet.Payload, opened);
      benchmark::DoNotOptimize(n);
    }
    benchmark::DoNotOptimize(check);
  });
}
BENCHMARK(BM_LegacyReceiveInto)->ArgName("sealed")->Arg(0)->Arg(1);

void BM_PublicSendInto(benchmark::State& state) {
  Bytes frame(tunnel::kPublicUDPMaxFrame);
  countPerDatagram(state, [&] {
    auto n = tunnel::EncodePublicUDPInto(kSecret, kClient, tunnel::kPublicUDPData, kSession,
                                         tunnel::kPublicUDPClientToServer, kPayloadBytes, frame);
    benchmark::DoNotOptimize(n);
  });
}
BENCHMARK(BM_PublicSendInto);

void BM_PublicReceiveInto(benchmark::State& state) {
  tunnel::PublicUDPReplayGuard replay(tunnel::kPublicUDPReplayWindow);
  std::vector<Bytes> frames(1024, Bytes(tunnel::kPublicUDPMaxFrame));
  std::size_t size = 0;
  std::size_t next = frames.size();
  Bytes body(tunnel::kPublicUDPMaxFrame);
  countPerDatagram(state, [&] {
    if (next == frames.size()) {
      // Fresh nonces for the next round, sealed outside the count.
      const bool was = benchalloc::countHere;
      benchalloc::countHere = false;
      for (auto& f : frames) {
        size = *tunnel::EncodePublicUDPInto(kSecret, kClient, tunnel::kPublicUDPData, kSession,
                                            tunnel::kPublicUDPServerToClient, kPayloadBytes, f);
      }
      benchalloc::countHere = was;
      next = 0;
    }
    auto d = tunnel::DecodePublicUDPInto(kSecret, std::span(frames[next++]).first(size),
                                         tunnel::kPublicUDPServerToClient, body);
    const bool fresh = d && replay.Accept(d->Nonce);
    benchmark::DoNotOptimize(fresh);
    benchmark::DoNotOptimize(d);
  });
}
BENCHMARK(BM_PublicReceiveInto);

}  // namespace
