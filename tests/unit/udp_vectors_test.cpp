// Interoperability with an independent AES-GCM implementation
// (python3-cryptography): committed vectors made there are decoded here and
// reproduced byte for byte with the same nonces, and our fresh output is
// opened there.
#include "tunnel/public_udp_frame.hpp"
#include "tunnel/udp_cipher.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct UDPSealVector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* sealed;
};

struct PublicUDPFrameVector {
  const char* name;
  const char* secret;
  const char* clientID;
  int direction;
  int kind;
  const char* sessionID;
  const char* payload;
  const char* nonce;
  const char* frame;
};

struct PublicUDPRefusalVector {
  const char* name;
  const char* secret;
  int expectDirection;
  const char* frame;
  const char* error;
};

#include "../vectors/udp_vectors.inc"

Bytes unhex(std::string_view h) {
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    return static_cast<std::uint8_t>(c - 'a' + 10);
  };
  Bytes out(h.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(nibble(h[2 * i]) << 4 | nibble(h[2 * i + 1]));
  }
  return out;
}

std::string hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// A random source that hands out the vector's nonce.
tunnel::detail::RandomSource fixedNonce(const Bytes& nonce) {
  return [nonce](std::span<std::uint8_t> out) {
    if (out.size() != nonce.size()) return async::Error("unexpected nonce size");
    std::memcpy(out.data(), nonce.data(), out.size());
    return async::Error();
  };
}

TEST(UDPVectors, LegacySealedPayloads) {
  for (const auto& v : kUDPSealVectors) {
    SCOPED_TRACE(v.name);
    const Bytes key = unhex(v.key), plain = unhex(v.plaintext), sealed = unhex(v.sealed);
    auto opened = tunnel::DecryptUDP(key, sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plain);
    auto ours = tunnel::detail::encryptUDP(key, plain, fixedNonce(unhex(v.nonce)));
    ASSERT_TRUE(ours) << ours.error().text();
    EXPECT_EQ(hex(*ours), v.sealed);
  }
}

TEST(UDPVectors, PublicFrames) {
  for (const auto& v : kPublicUDPFrameVectors) {
    SCOPED_TRACE(v.name);
    const Bytes secret = unhex(v.secret), frame = unhex(v.frame), payload = unhex(v.payload);
    const auto dir = static_cast<std::uint8_t>(v.direction);
    ASSERT_TRUE(tunnel::IsPublicUDPFrame(frame));
    auto d = tunnel::DecodePublicUDP(secret, frame, dir);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->ClientID, v.clientID);
    EXPECT_EQ(d->Direction, dir);
    EXPECT_EQ(d->Kind, v.kind);
    EXPECT_EQ(d->SessionID, v.sessionID);
    EXPECT_EQ(d->Payload, payload);
    EXPECT_EQ(hex(d->Nonce), v.nonce);
    auto ours = tunnel::detail::encodePublicUDP(secret, v.clientID, static_cast<std::uint8_t>(v.kind),
                                                v.sessionID, dir, payload,
                                                fixedNonce(unhex(v.nonce)));
    ASSERT_TRUE(ours) << ours.error().text();
    EXPECT_EQ(hex(*ours), v.frame);
  }
}

TEST(UDPVectors, PublicFramesOurEncoderWouldNotMake) {
  for (const auto& v : kPublicUDPRefusalVectors) {
    SCOPED_TRACE(v.name);
    auto d = tunnel::DecodePublicUDP(unhex(v.secret), unhex(v.frame),
                                     static_cast<std::uint8_t>(v.expectDirection));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), v.error);
  }
}

struct Opening {
  std::string mode;  // "seal" or "frame"
  Bytes key;
  Bytes data;
};

// Runs the opener script once for all items; returns its exit status and
// one output line per item.
std::pair<int, std::vector<std::string>> runOpener(const std::vector<Opening>& items) {
  // From the build's own record of the source tree: a compiler cache may
  // make __FILE__ relative to a build directory the test does not run in.
  const auto script = std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "vectors" / "open_udp.py";
  std::string cmd = "/usr/bin/python3 '" + script.string() + "'";
  for (const auto& it : items) cmd += " " + it.mode + " " + hex(it.key) + " " + hex(it.data);
  cmd += " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, {}};
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  const int status = pclose(p);
  std::vector<std::string> lines;
  for (std::size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(out.substr(pos, nl - pos));
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, lines};
}

TEST(UDPVectors, IndependentImplementationOpensOurOutput) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 missing";
  const Bytes key(32, 0x3C);
  Bytes plain(1275);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 11);
  const std::string client = "7C9E6679-7425-40de-944b-e07fc1f90ae7";
  const std::string sid = "0b5f1a5e-6f4c-4d2b-9a51-3c2d1e0f9a8b";

  auto sealed = tunnel::EncryptUDP(key, plain);
  auto emptySealed = tunnel::EncryptUDP(key, {});
  auto frame = tunnel::EncodePublicUDP(key, client, tunnel::kPublicUDPData, sid,
                                       tunnel::kPublicUDPClientToServer, plain);
  auto hello = tunnel::EncodePublicUDP(key, client, tunnel::kPublicUDPHello, "",
                                       tunnel::kPublicUDPServerToClient, {});
  ASSERT_TRUE(sealed && emptySealed && frame && hello);
  // And the other side must refuse what it should: our frame with a changed
  // client ID.
  Bytes forged = *frame;
  forged[5] = forged[5] == '0' ? '1' : '0';

  struct Case {
    Opening item;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"seal", key, *sealed}, hex(plain)},
      {{"seal", key, *emptySealed}, ""},
      {{"frame", key, *frame}, client + " 1 5 " + sid + " " + hex(plain)},
      {{"frame", key, *hello}, client + " 2 1 - -"},
      {{"frame", key, forged}, "invalid"},
  };
  std::vector<Opening> items;
  for (const auto& c : cases) items.push_back(c.item);
  auto [rc, lines] = runOpener(items);
  if (rc == 3) GTEST_SKIP() << "python3-cryptography missing";
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].want) << i;
}

}  // namespace
