// The UDP codecs against the bare cipher they wrap, on a full-size datagram
// (1275 bytes). The bare runs use one pre-keyed EVP context and the same
// message layout, so the difference is what the codecs add: checks, framing,
// allocation and nonce generation. The fresh-context runs show what keying
// a context on every call would cost.
#include "tunnel/public_udp_frame.hpp"
#include "tunnel/udp_cipher.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPayload = 1275;
const std::string kClient = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kSession = "0b5f1a5e-6f4c-4d2b-9a51-3c2d1e0f9a8b";
const Bytes kSecret(32, 0x42);
// The frame's sealed body: kind, session ID length, session ID, payload.
constexpr std::size_t kFrameBody = 2 + 36 + kPayload;
constexpr std::size_t kFrameAAD = 53;

Bytes payload() { return Bytes(kPayload, 0x61); }

// On a shared machine the least-disturbed repetition is the truest figure:
// run with --benchmark_repetitions and compare the "min" rows.
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void setRate(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void BM_EncodePublicUDPData(benchmark::State& state) {
  const Bytes p = payload();
  for (auto _ : state) {
    auto f = tunnel::EncodePublicUDP(kSecret, kClient, tunnel::kPublicUDPData, kSession,
                                     tunnel::kPublicUDPClientToServer, p);
    if (!f) state.SkipWithError(f.error().text().c_str());
    benchmark::DoNotOptimize(f);
  }
  setRate(state);
}
BENCHMARK(BM_EncodePublicUDPData)->ComputeStatistics("min", minimum);

void BM_DecodePublicUDPData(benchmark::State& state) {
  auto f = tunnel::EncodePublicUDP(kSecret, kClient, tunnel::kPublicUDPData, kSession,
                                   tunnel::kPublicUDPServerToClient, payload());
  for (auto _ : state) {
    auto d = tunnel::DecodePublicUDP(kSecret, *f, tunnel::kPublicUDPServerToClient);
    if (!d) state.SkipWithError(d.error().text().c_str());
    benchmark::DoNotOptimize(d);
  }
  setRate(state);
}
BENCHMARK(BM_DecodePublicUDPData)->ComputeStatistics("min", minimum);

void BM_EncryptUDP(benchmark::State& state) {
  const Bytes p = payload();
  for (auto _ : state) {
    auto s = tunnel::EncryptUDP(kSecret, p);
    if (!s) state.SkipWithError(s.error().text().c_str());
    benchmark::DoNotOptimize(s);
  }
  setRate(state);
}
BENCHMARK(BM_EncryptUDP)->ComputeStatistics("min", minimum);

void BM_DecryptUDP(benchmark::State& state) {
  auto s = tunnel::EncryptUDP(kSecret, payload());
  for (auto _ : state) {
    auto o = tunnel::DecryptUDP(kSecret, *s);
    if (!o) state.SkipWithError(o.error().text().c_str());
    benchmark::DoNotOptimize(o);
  }
  setRate(state);
}
BENCHMARK(BM_DecryptUDP)->ComputeStatistics("min", minimum);

// ---- the bare cipher: EVP, keyed once, nonce and direction set per call ----

struct BareGCM {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  BareGCM() { EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kSecret.data(), nullptr, 1); }
  ~BareGCM() { EVP_CIPHER_CTX_free(ctx); }

  bool seal(const std::uint8_t* nonce, const std::uint8_t* aad, int aadLen,
            const std::uint8_t* in, int len, std::uint8_t* out) {
    int n = 0;
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 1) != 1) return false;
    if (aadLen > 0 && EVP_CipherUpdate(ctx, nullptr, &n, aad, aadLen) != 1) return false;
    if (EVP_CipherUpdate(ctx, out, &n, in, len) != 1) return false;
    if (EVP_CipherFinal_ex(ctx, out + n, &n) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + len) == 1;
  }
  bool open(const std::uint8_t* nonce, const std::uint8_t* aad, int aadLen,
            const std::uint8_t* in, int len, std::uint8_t* out) {
    int n = 0;
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
    if (aadLen > 0 && EVP_CipherUpdate(ctx, nullptr, &n, aad, aadLen) != 1) return false;
    if (EVP_CipherUpdate(ctx, out, &n, in, len) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(in + len)) != 1) {
      return false;
    }
    return EVP_CipherFinal_ex(ctx, out + n, &n) == 1;
  }
};

// Arg 0: the legacy payload (no additional data); arg 1: the frame body with
// its 53-byte header as additional data.
std::size_t bareLen(const benchmark::State& s) { return s.range(0) ? kFrameBody : kPayload; }
int bareAAD(const benchmark::State& s) { return s.range(0) ? static_cast<int>(kFrameAAD) : 0; }

void BM_BareGCMSeal(benchmark::State& state) {
  BareGCM gcm;
  const std::size_t len = bareLen(state);
  const Bytes in(len, 0x61), aad(kFrameAAD, 0x51), nonce(12, 7);
  Bytes out(len + 16);
  for (auto _ : state) {
    if (!gcm.seal(nonce.data(), aad.data(), bareAAD(state), in.data(), int(len), out.data())) {
      state.SkipWithError("seal");
    }
    benchmark::ClobberMemory();
  }
  setRate(state);
}
BENCHMARK(BM_BareGCMSeal)->ComputeStatistics("min", minimum)->Arg(0)->Arg(1);

void BM_BareGCMOpen(benchmark::State& state) {
  BareGCM gcm;
  const std::size_t len = bareLen(state);
  const Bytes in(len, 0x61), aad(kFrameAAD, 0x51), nonce(12, 7);
  Bytes sealed(len + 16), out(len);
  gcm.seal(nonce.data(), aad.data(), bareAAD(state), in.data(), int(len), sealed.data());
  for (auto _ : state) {
    if (!gcm.open(nonce.data(), aad.data(), bareAAD(state), sealed.data(), int(len), out.data())) {
      state.SkipWithError("open");
    }
    benchmark::ClobberMemory();
  }
  setRate(state);
}
BENCHMARK(BM_BareGCMOpen)->ComputeStatistics("min", minimum)->Arg(0)->Arg(1);

// A context created and keyed on every call, as a codec without the cache
// would do.
void BM_BareGCMSealFreshContext(benchmark::State& state) {
  const std::size_t len = bareLen(state);
  const Bytes in(len, 0x61), aad(kFrameAAD, 0x51), nonce(12, 7);
  Bytes out(len + 16);
  for (auto _ : state) {
    BareGCM gcm;
    if (!gcm.seal(nonce.data(), aad.data(), bareAAD(state), in.data(), int(len), out.data())) {
      state.SkipWithError("seal");
    }
    benchmark::ClobberMemory();
  }
  setRate(state);
}
BENCHMARK(BM_BareGCMSealFreshContext)->ComputeStatistics("min", minimum)->Arg(0)->Arg(1);

// The nonce draw every sealing pays for.
void BM_RandomNonce(benchmark::State& state) {
  std::uint8_t nonce[12];
  for (auto _ : state) {
    if (RAND_bytes(nonce, sizeof nonce) != 1) state.SkipWithError("RAND_bytes");
    benchmark::DoNotOptimize(nonce);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RandomNonce)->ComputeStatistics("min", minimum);

}  // namespace
