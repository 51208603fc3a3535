// Interoperability with an independent AES-GCM implementation
// (python3-cryptography): committed vectors made there are decoded here and
// reproduced byte for byte with the same nonces. The other direction, our
// fresh output opened there, is in udp_vectors_python_test.cpp.
#include "tunnel/public_udp_frame.hpp"
#include "tunnel/udp_cipher.hpp"

#include "hex_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Key, nonce, plaintext and sealed bytes are held as hex text and go through unhex before use; the
// sealed text is also compared directly with our output.
struct UDPSealVector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* sealed;
};

// Only secret, payload, nonce and frame are hex. The client and session IDs are compared as plain
// text, and direction and kind are narrowed to one byte before encoding.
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

// The direction is the one the receiver asks for, and error is the exact text the decoder must
// return.
struct PublicUDPRefusalVector {
  const char* name;
  const char* secret;
  int expectDirection;
  const char* frame;
  const char* error;
};

#include "../vectors/udp_vectors.inc"

// Expects an even number of lowercase digits and checks nothing: an odd last digit is dropped by
// the division, and 'A' would come out as 234 instead of 10.
Bytes unhex(std::string_view h) {
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    return static_cast<std::uint8_t>(c - 'a' + 10);
  };
  Bytes out(h.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first digit of a pair is the high half: "3c" gives 3 << 4 | 12 = 60.
    out[i] = static_cast<std::uint8_t>(nibble(h[2 * i]) << 4 | nibble(h[2 * i + 1]));
  }
  return out;
}

using testsupport::hexText;

// A random source that hands out the vector's nonce.
tunnel::detail::RandomSource fixedNonce(const Bytes& nonce) {
  // The nonce is captured by value, so the source stays usable after the caller's temporary from
  // unhex is gone.
  return [nonce](std::span<std::uint8_t> out) {
    // Without this check a request for more bytes than the nonce holds would make memcpy read past
    // its end.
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
    // AES-GCM output depends on the nonce, so only with the vector's own nonce can the result
    // equal the stored bytes.
    auto ours = tunnel::detail::encryptUDP(key, plain, fixedNonce(unhex(v.nonce)));
    ASSERT_TRUE(ours) << ours.error().text();
    EXPECT_EQ(hexText(*ours), v.sealed);
  }
}

TEST(UDPVectors, PublicFrames) {
  for (const auto& v : kPublicUDPFrameVectors) {
    SCOPED_TRACE(v.name);
    const Bytes secret = unhex(v.secret), frame = unhex(v.frame), payload = unhex(v.payload);
    // One value serves as the direction the decoder expects, the one it must report and the one we
    // encode with.
    const auto dir = static_cast<std::uint8_t>(v.direction);
    ASSERT_TRUE(tunnel::IsPublicUDPFrame(frame));
    auto d = tunnel::DecodePublicUDP(secret, frame, dir);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->ClientID, v.clientID);
    EXPECT_EQ(d->Direction, dir);
    EXPECT_EQ(d->Kind, v.kind);
    EXPECT_EQ(d->SessionID, v.sessionID);
    EXPECT_EQ(d->Payload, payload);
    // The nonce must be handed back exactly as it stood in the frame, along with the decoded
    // fields.
    EXPECT_EQ(hexText(d->Nonce), v.nonce);
    auto ours = tunnel::detail::encodePublicUDP(secret, v.clientID, static_cast<std::uint8_t>(v.kind),
                                                v.sessionID, dir, payload,
                                                fixedNonce(unhex(v.nonce)));
    ASSERT_TRUE(ours) << ours.error().text();
    EXPECT_EQ(hexText(*ours), v.frame);
  }
}

TEST(UDPVectors, PublicFramesOurEncoderWouldNotMake) {
  for (const auto& v : kPublicUDPRefusalVectors) {
    SCOPED_TRACE(v.name);
    auto d = tunnel::DecodePublicUDP(unhex(v.secret), unhex(v.frame),
                                     static_cast<std::uint8_t>(v.expectDirection));
    // Has to stop the test on a frame that decodes, because error() is read next and only a failed
    // result has one.
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), v.error);
  }
}

}  // namespace
