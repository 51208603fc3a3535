// Public UDP datagrams through decoding and the replay guard.
//
// Input: [mode] [guard capacity] [count] count nonce bytes, then the frame.
//   mode bit 0: the frame part is a body the harness seals under the test
//     secret (so the fuzzer reaches what lies behind the tag), else the raw
//     datagram; bit 1: which direction the receiver expects; bit 2 (sealed
//     only): the header's client ID comes from the input, else a valid one.
//   Each nonce byte stands for one of 256 nonces, so repeats are common.
//
// Checks: an accepted frame re-encodes to the very same bytes, and the
// guard agrees with a plain model of "the last `capacity` nonces accepted".
#include "tunnel/detail/aes_gcm.hpp"
#include "tunnel/public_udp_frame.hpp"
#include "tunnel/replay_guard.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <span>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Nonce = std::array<std::uint8_t, 12>;

constexpr std::array<std::uint8_t, 32> kSecret = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                  12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                  23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::string_view kClientID = "6f1c2a9e-3b4d-4e8f-9a0b-1c2d3e4f5a6b";

// What the guard must answer: accept a nonce not among the last `capacity`
// accepted ones, forgetting the oldest first.
class ModelGuard {
 public:
  explicit ModelGuard(int capacity) : capacity_(capacity) {}
  bool accept(const Nonce& n) {
    if (capacity_ <= 0) return false;
    if (std::find(window_.begin(), window_.end(), n) != window_.end()) return false;
    if (window_.size() == static_cast<std::size_t>(capacity_)) window_.pop_front();
    window_.push_back(n);
    return true;
  }

 private:
  int capacity_;
  std::deque<Nonce> window_;
};

void offer(tunnel::PublicUDPReplayGuard& guard, ModelGuard& model, const Nonce& n) {
  if (guard.Accept(n) != model.accept(n)) std::abort();
}

Nonce nonceOf(std::uint8_t b) {
  Nonce n{};
  n[0] = static_cast<std::uint8_t>(b >> 4);
  n[11] = b;
  return n;
}

// Header from the harness or the input, body sealed under the test secret.
Bytes sealedFrame(std::span<const std::uint8_t> in, std::uint8_t direction, bool clientIDFromInput) {
  Bytes frame(tunnel::kPublicUDPMagic.begin(), tunnel::kPublicUDPMagic.end());
  std::string_view id = kClientID;
  if (clientIDFromInput) {
    if (in.size() < 36) return {};
    id = std::string_view(reinterpret_cast<const char*>(in.data()), 36);
    in = in.subspan(36);
  }
  frame.insert(frame.end(), id.begin(), id.end());
  frame.push_back(direction);
  if (in.size() < 12) return {};
  Nonce nonce;
  std::copy_n(in.begin(), nonce.size(), nonce.begin());
  frame.insert(frame.end(), nonce.begin(), nonce.end());
  const auto body = in.subspan(12);
  const Bytes header = frame;
  frame.resize(header.size() + body.size() + tunnel::detail::kGCMTagSize);
  auto gcm = tunnel::detail::AESGCM::ForKey(kSecret);
  if (!gcm) std::abort();
  if (gcm->Seal(nonce, header, body, frame.data() + header.size())) std::abort();
  return frame;
}

void checkReencodes(const tunnel::PublicUDPFrame& f, std::span<const std::uint8_t> frame) {
  auto again = tunnel::detail::encodePublicUDP(
      kSecret, f.ClientID, f.Kind, f.SessionID, f.Direction, f.Payload, [&](std::span<std::uint8_t> out) {
        std::memcpy(out.data(), f.Nonce.data(), out.size());
        return async::Error{};
      });
  if (!again || !std::equal(again->begin(), again->end(), frame.begin(), frame.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t mode = data[0];
  const int capacity = static_cast<int>(data[1] % 10) - 1;  // -1 .. 8
  const std::size_t count = data[2];
  if (size < 3 + count) return 0;
  const std::span<const std::uint8_t> nonces(data + 3, count);
  const std::span<const std::uint8_t> rest(data + 3 + count, size - 3 - count);

  const std::uint8_t direction = (mode & 2) ? tunnel::kPublicUDPServerToClient : tunnel::kPublicUDPClientToServer;
  const Bytes frame = (mode & 1) ? sealedFrame(rest, direction, mode & 4) : Bytes(rest.begin(), rest.end());

  tunnel::PublicUDPReplayGuard guard(capacity);
  ModelGuard model(capacity);
  auto decoded = tunnel::DecodePublicUDP(kSecret, frame, direction);
  if (decoded) {
    if (!tunnel::IsPublicUDPFrame(frame)) std::abort();
    checkReencodes(*decoded, frame);
    offer(guard, model, decoded->Nonce);
  }
  for (const std::uint8_t b : nonces) offer(guard, model, nonceOf(b));
  if (tunnel::Accept(nullptr, nonceOf(0))) std::abort();
  return 0;
}
