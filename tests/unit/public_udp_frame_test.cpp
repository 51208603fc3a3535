// The public UDP frame codec: the shape test that screens foreign traffic,
// frame sizes, every refusal with its text, and that every authenticated
// byte of a frame really is authenticated.
#include "tunnel/public_udp_frame.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using tunnel::DecodePublicUDP;
using tunnel::EncodePublicUDP;

// The 0x5A fill differs from the 0x11 used for the wrong-key case and from the zero fill of the
// wrong-length secrets, so no refusal test can pass a usable key by accident.
const Bytes kSecret(32, 0x5A);
const std::string kClient = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kSID36 = "0b5f1a5e-6f4c-4d2b-9a51-3c2d1e0f9a8b";
// Exactly the longest session ID the encoder takes; the refusal cases add one more character to
// reach 65.
const std::string kSID64(64, 's');

// The step of 3 is coprime to 256, so the bytes run through all 256 values before repeating: 7,
// 10, 13, and 0 at index 83, where 249 + 7 wraps. A payload that comes back shifted or cut short
// therefore does not compare equal.
Bytes payloadOf(std::size_t n) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 3 + 7);
  return p;
}

// EXPECT rather than ASSERT, because ASSERT needs a function returning void. On a refusal the test
// is already marked failed and an empty vector comes back, so callers that index the frame should
// check its size first.
Bytes encode(std::uint8_t kind, const std::string& sid, const Bytes& payload,
             std::uint8_t direction = tunnel::kPublicUDPServerToClient,
             const std::string& client = kClient) {
  auto f = EncodePublicUDP(kSecret, client, kind, sid, direction, payload);
  EXPECT_TRUE(f) << f.error().text();
  return f ? *f : Bytes{};
}

// A frame-shaped datagram without a valid body: enough for the shape test.
Bytes shaped(std::size_t size, std::uint8_t direction = 2, const std::string& client = kClient) {
  // The size must be at least 41, since byte 40 is written without a check. Everything from byte
  // 41 on stays zero, so such a frame could pass the shape test but not authentication.
  Bytes b(size, 0);
  std::memcpy(b.data(), "QVX7", 4);
  std::memcpy(b.data() + 4, client.data(), std::min<std::size_t>(client.size(), 36));
  b[40] = direction;
  return b;
}

TEST(PublicUDPFrame, ShapeTest) {
  struct Case {
    const char* name;
    Bytes frame;
    bool want;
  };
  // Each bad frame below differs from an accepted 71-byte one in a single respect, so a wrong
  // answer points at one rule.
  Bytes badMagic = shaped(71);
  badMagic[3] = '8';
  // The letter put in place of the first hyphen is itself a hex digit, so only a check of the
  // hyphen positions can refuse this one.
  Bytes hyphenAsLetter = shaped(71, 2, "7c9e6679a7425-40de-944b-e07fc1f90ae7");
  Bytes nonHexDigit = shaped(71, 2, "7c9e6679-7425-40de-944b-e07fc1f90aeg");
  // The size limits are tested on both sides, 70/71 and 1410/1411, and so are the directions, 0/1
  // and 3. Upper-case hex passes, because the test looks at the form of the ID and not at its
  // case.
  const std::vector<Case> cases = {
      {"70 bytes", shaped(70), false},
      {"71 bytes", shaped(71), true},
      {"1410 bytes", shaped(1410), true},
      {"1411 bytes", shaped(1411), false},
      {"empty", {}, false},
      {"bad magic", badMagic, false},
      {"direction 0", shaped(71, 0), false},
      {"direction 1", shaped(71, 1), true},
      {"direction 3", shaped(71, 3), false},
      {"letter where a hyphen belongs", hyphenAsLetter, false},
      {"non-hex digit in client ID", nonHexDigit, false},
      {"upper-case client ID", shaped(71, 2, "7C9E6679-7425-40DE-944B-E07FC1F90AE7"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tunnel::IsPublicUDPFrame(c.frame), c.want) << c.name;
  }
}

TEST(PublicUDPFrame, EncodedSizesAndRoundTrip) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::string sid;
    std::size_t payload;
    std::size_t size;
  };
  // Every size here is 71 plus session ID plus payload: 71 + 36 + 1275 = 1382, and 71 + 64 + 1275
  // = 1410, the upper limit of the shape test. A change to the frame layout has to change this
  // table as well.
  const std::vector<Case> cases = {
      {"HELLO", tunnel::kPublicUDPHello, "", 0, 71},
      {"CHALLENGE cookie", tunnel::kPublicUDPChallenge, "", 16, 87},
      {"largest control frame", tunnel::kPublicUDPClose, kSID64, 32, 167},
      {"DATA, 36-byte session", tunnel::kPublicUDPData, kSID36, 1275, 1382},
      {"DATA, largest frame", tunnel::kPublicUDPData, kSID64, 1275, 1410},
      {"DATA, one byte", tunnel::kPublicUDPData, kSID36, 1, 108},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = payloadOf(c.payload);
    for (std::uint8_t dir : {tunnel::kPublicUDPClientToServer, tunnel::kPublicUDPServerToClient}) {
      const Bytes f = encode(c.kind, c.sid, payload, dir);
      // This has to stop the test on a mismatch, because the lines below read fixed offsets up to
      // byte 52.
      ASSERT_EQ(f.size(), c.size);
      EXPECT_TRUE(tunnel::IsPublicUDPFrame(f));
      EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "QVX7");
      EXPECT_EQ(f[40], dir);
      auto d = DecodePublicUDP(kSecret, f, dir);
      ASSERT_TRUE(d) << d.error().text();
      EXPECT_EQ(d->ClientID, kClient);
      EXPECT_EQ(d->Direction, dir);
      EXPECT_EQ(d->Kind, c.kind);
      EXPECT_EQ(d->SessionID, c.sid);
      EXPECT_EQ(d->Payload, payload);
      // The nonce travels in clear right after the direction byte, at bytes 41 to 52, and the
      // decoder hands back those same bytes.
      EXPECT_EQ(0, std::memcmp(d->Nonce.data(), f.data() + 41, 12));
    }
  }
}

TEST(PublicUDPFrame, EncoderRefusals) {
  struct Case {
    const char* name;
    Bytes secret;
    std::string client;
    std::uint8_t kind;
    std::string sid;
    std::size_t payload;
    std::uint8_t direction;
    std::string text;
  };
  // One text serves both ends of the range, 0 and 1276 bytes.
  const std::string dataErr = "public UDP DATA payload must contain 1..1275 bytes";
  // Rows with two faults pin the order of the checks, since only the first fault is reported. The
  // UUID rows separate length from form: 35 characters or 32 bare digits fail on length, while the
  // braced ID is exactly 36 long and gets as far as the form check.
  const std::vector<Case> cases = {
      {"direction 0", kSecret, kClient, 5, kSID36, 1, 0, "invalid public UDP direction"},
      {"direction 3", kSecret, kClient, 5, kSID36, 1, 3, "invalid public UDP direction"},
      // The direction is checked before everything else.
      {"direction before client ID", kSecret, "x", 0, kSID64 + "s", 0, 3,
       "invalid public UDP direction"},
      {"client ID of 35 bytes", kSecret, kClient.substr(1), 1, "", 0, 1,
       "public UDP client ID must be a 36-byte UUID"},
      {"client ID of 32 hex digits", kSecret, "7c4b0845a95b681d9c867868e67831cb", 1, "", 0, 1,
       "public UDP client ID must be a 36-byte UUID"},
      {"client ID not a UUID", kSecret, "7c9e6679-7425-40de-944b-e07fc1f90aez", 1, "", 0, 1,
       "invalid public UDP client UUID"},
      {"client ID with braces", kSecret, "{7c9e6679-7425-40de-944b-e07fc1f90a}", 1, "", 0, 1,
       "invalid public UDP client UUID"},
      {"DATA empty", kSecret, kClient, 5, kSID36, 0, 1, dataErr},
      {"DATA 1276 bytes", kSecret, kClient, 5, kSID36, 1276, 1, dataErr},
      {"control 33 bytes", kSecret, kClient, 2, "", 33, 1,
       "public UDP control payload exceeds 32 bytes"},
      {"session ID 65 bytes", kSecret, kClient, 5, kSID64 + "s", 1, 1,
       "public UDP session ID exceeds 64 bytes"},
      // The session ID limit wins over an invalid kind.
      {"session ID 65 bytes, kind 0", kSecret, kClient, 0, kSID64 + "s", 0, 1,
       "public UDP session ID exceeds 64 bytes"},
      {"kind 0", kSecret, kClient, 0, "", 0, 1, "invalid public UDP frame kind"},
      {"kind 7", kSecret, kClient, 7, "", 0, 1, "invalid public UDP frame kind"},
      {"kind 255", kSecret, kClient, 255, "", 0, 1, "invalid public UDP frame kind"},
      // Content is checked before the secret.
      {"bad kind and bad secret", Bytes(31), kClient, 9, "", 0, 1,
       "invalid public UDP frame kind"},
      {"secret of 31 bytes", Bytes(31), kClient, 1, "", 0, 1, "public UDP secret must be 32 bytes"},
      {"secret of 33 bytes", Bytes(33), kClient, 1, "", 0, 1, "public UDP secret must be 32 bytes"},
      {"secret of 16 bytes", Bytes(16), kClient, 1, "", 0, 1, "public UDP secret must be 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = EncodePublicUDP(c.secret, c.client, c.kind, c.sid, c.direction, payloadOf(c.payload));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // The edges that must still pass.
  EXPECT_TRUE(EncodePublicUDP(kSecret, kClient, 2, kSID64, 1, payloadOf(32)));
  // Both calls use the 64-byte session ID together with the largest payload of their kind, so the
  // limits are shown to hold at the same time and not just one by one.
  EXPECT_TRUE(EncodePublicUDP(kSecret, kClient, 5, kSID64, 1, payloadOf(1275)));
}

TEST(PublicUDPFrame, DecoderRefusals) {
  // Encoded with the helper's default direction, 2, which is why the rows below expect 2 unless
  // the direction itself is under test.
  const Bytes good = encode(tunnel::kPublicUDPData, kSID36, payloadOf(10));
  // At 71 + 36 + 10 + 1 = 118 bytes this still has a valid shape, so nothing before authentication
  // can notice the extra byte.
  Bytes longer = good;
  longer.push_back(0);
  Bytes badMagic = good;
  badMagic[0] = 'X';
  struct Case {
    const char* name;
    Bytes secret;
    Bytes frame;
    std::uint8_t expect;
    std::string text;
  };
  // The wrong-direction row gets its own error rather than the authentication one: the direction
  // byte is compared with the expected value before the frame is authenticated.
  const std::vector<Case> cases = {
      {"expected direction 0", kSecret, good, 0, "invalid public UDP direction"},
      {"expected direction 3", kSecret, good, 3, "invalid public UDP direction"},
      // The secret is checked before the datagram is looked at.
      {"short secret, junk datagram", Bytes(31), Bytes(5), 2, "public UDP secret must be 32 bytes"},
      {"long secret", Bytes(33), good, 2, "public UDP secret must be 32 bytes"},
      {"70 bytes", kSecret, Bytes(good.begin(), good.begin() + 70), 2,
       "invalid public UDP packet header or size"},
      {"bad magic", kSecret, badMagic, 2, "invalid public UDP packet header or size"},
      {"wrong direction", kSecret, good, 1, "unexpected public UDP direction"},
      {"trailing byte", kSecret, longer, 2,
       "authenticate public UDP packet: message authentication failed"},
      {"other secret", Bytes(32, 0x11), good, 2,
       "authenticate public UDP packet: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodePublicUDP(c.secret, c.frame, c.expect);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// Every bit of the header after the magic, and of ciphertext and tag, is
// covered: a change either fails the shape test, is seen as the other
// direction, or fails authentication; never a silently different frame.
TEST(PublicUDPFrame, EveryProtectedRegionIsAuthenticated) {
  const Bytes f = encode(tunnel::kPublicUDPData, kSID36, payloadOf(20));
  const std::string authErr = "authenticate public UDP packet: message authentication failed";

  // Client ID: swap each hex digit for another, so it stays a valid UUID.
  for (std::size_t i = 4; i < 40; ++i) {
    // A changed hyphen would already fail the shape test and so say nothing about authentication.
    if (f[i] == '-') continue;
    Bytes bad = f;
    // A '0' becomes '1' and anything else becomes '0', so the byte really changes and stays a hex
    // digit.
    bad[i] = f[i] == '0' ? '1' : '0';
    ASSERT_TRUE(tunnel::IsPublicUDPFrame(bad));
    auto r = DecodePublicUDP(kSecret, bad, 2);
    ASSERT_FALSE(r) << "client ID byte " << i;
    EXPECT_EQ(r.error().text(), authErr);
  }
  // Changing only the case of a letter is a different client ID too.
  {
    Bytes bad = f;
    // The 4 skips the magic; the first 'c' is at index 1 of the client ID, so this is frame byte
    // 5.
    std::size_t i = 4 + kClient.find('c');
    bad[i] = 'C';
    auto r = DecodePublicUDP(kSecret, bad, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), authErr);
  }
  // Direction 2 -> 1 passes the shape test; authentication must still catch
  // it for a receiver that expects direction 1.
  {
    Bytes bad = f;
    bad[40] = 1;
    // Expecting 1 matches the altered byte, so the plain direction comparison passes and only
    // authentication is left to refuse the frame.
    auto r = DecodePublicUDP(kSecret, bad, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), authErr);
  }
  // Nonce, ciphertext and tag: every bit.
  for (std::size_t bit = 41 * 8; bit < f.size() * 8; ++bit) {
    Bytes bad = f;
    // Flips one bit per round. The frame is 71 + 36 + 20 = 127 bytes, so bits 328 to 1015 give 688
    // rounds, each starting from a fresh copy.
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto r = DecodePublicUDP(kSecret, bad, 2);
    ASSERT_FALSE(r) << "bit " << bit;
    EXPECT_EQ(r.error().text(), authErr);
  }
  // The untouched frame still decodes, so the refusals above come from the changes and not from a
  // frame that was bad to begin with.
  EXPECT_TRUE(DecodePublicUDP(kSecret, f, 2));
}

// The case of the ID has to survive, because it is authenticated as written: a codec that folded
// it to lower case would fail to match what the sender used.
TEST(PublicUDPFrame, ClientIDIsWrittenAsGiven) {
  const std::string upper = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
  const Bytes f = encode(tunnel::kPublicUDPHello, "", {}, 1, upper);
  EXPECT_EQ(std::string(f.begin() + 4, f.begin() + 40), upper);
  auto d = DecodePublicUDP(kSecret, f, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ClientID, upper);
}

TEST(PublicUDPFrame, TwoEncodingsDifferAndDecodeAlike) {
  const Bytes p = payloadOf(100);
  const Bytes a = encode(tunnel::kPublicUDPData, kSID36, p);
  const Bytes b = encode(tunnel::kPublicUDPData, kSID36, p);
  // Bytes 41 to 52 are the nonce and the rest is ciphertext and tag. With secret, session and
  // payload equal, a fresh nonce per call is what makes the two frames differ; repeating one under
  // the same key would be a serious fault in the encoder.
  EXPECT_NE(Bytes(a.begin() + 41, a.begin() + 53), Bytes(b.begin() + 41, b.begin() + 53));
  EXPECT_NE(Bytes(a.begin() + 53, a.end()), Bytes(b.begin() + 53, b.end()));
  auto da = DecodePublicUDP(kSecret, a, 2);
  auto db = DecodePublicUDP(kSecret, b, 2);
  ASSERT_TRUE(da && db);
  EXPECT_EQ(da->Payload, db->Payload);
  EXPECT_EQ(da->SessionID, db->SessionID);
  EXPECT_NE(da->Nonce, db->Nonce);
}

TEST(PublicUDPFrame, DecodedFrameOwnsItsBytes) {
  const Bytes p = payloadOf(300);
  Bytes buffer = encode(tunnel::kPublicUDPData, kSID36, p);
  auto d = DecodePublicUDP(kSecret, buffer, 2);
  ASSERT_TRUE(d);
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  // Overwriting catches a result that still points into the buffer; replacing the storage as well
  // leaves such a pointer dangling, which a memory checker would report.
  buffer = Bytes(65535, 0xEE);
  EXPECT_EQ(d->Payload, p);
  EXPECT_EQ(d->SessionID, kSID36);
  EXPECT_EQ(d->ClientID, kClient);
}

// The calls into caller buffers: the frame the owning encoder would give,
// and a buffer one byte short refused before anything is written.
TEST(PublicUDPFrame, CallerBuffers) {
  const Bytes p = payloadOf(300);
  const std::size_t size = tunnel::PublicUDPFrameSize(kSID36.size(), p.size());
  // One spare byte past the frame serves as a guard: it must still be 0xEE after a successful
  // encode.
  Bytes frame(size + 1, 0xEE);
  EXPECT_FALSE(tunnel::EncodePublicUDPInto(kSecret, kClient, tunnel::kPublicUDPData, kSID36, 2, p,
                                           std::span(frame).first(size - 1)));
  EXPECT_EQ(frame, Bytes(size + 1, 0xEE));
  auto n = tunnel::EncodePublicUDPInto(kSecret, kClient, tunnel::kPublicUDPData, kSID36, 2, p, frame);
  ASSERT_TRUE(n) << n.error().text();
  ASSERT_EQ(*n, size);
  EXPECT_EQ(frame.back(), 0xEE);

  // The guard byte has to be cut off first, since a trailing byte makes authentication fail.
  const auto in = std::span<const std::uint8_t>(frame).first(size);
  // What remains without the header and the 16 bytes at the end. It is more than the payload, as
  // the session ID is in there too, so a buffer sized for the payload alone would be refused.
  const std::size_t bodySize = size - tunnel::kPublicUDPHeaderSize - 16;
  Bytes body(bodySize, 0xEE);
  // Shows that the frame itself is good, so the refusal on the next line can only come from the
  // short buffer.
  ASSERT_TRUE(DecodePublicUDP(kSecret, in, 2));
  EXPECT_FALSE(tunnel::DecodePublicUDPInto(kSecret, in, 2, std::span(body).first(bodySize - 1)));
  auto d = tunnel::DecodePublicUDPInto(kSecret, in, 2, body);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->Kind, tunnel::kPublicUDPData);
  EXPECT_EQ(d->SessionID, kSID36);
  EXPECT_EQ(d->ClientID, kClient);
  EXPECT_EQ(Bytes(d->Payload.begin(), d->Payload.end()), p);
}

TEST(PublicUDPFrame, NonceSourceFailureIsWrapped) {
  // Stands in for the random source. All other arguments are valid, so the encoder gets as far as
  // asking for a nonce and has to return the failure with its own prefix instead of sending a
  // frame.
  auto broken = [](std::span<std::uint8_t>) { return async::Error("entropy gone"); };
  auto r = tunnel::detail::encodePublicUDP(kSecret, kClient, 1, "", 1, {}, broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "generate public UDP nonce: entropy gone");
}

}  // namespace
