// Legacy UDP packets: the sizes the server expects, and the acceptance rules
// applied to every received datagram, in their order.
#include "tunnel/udp_packet.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using tunnel::buildUDPMessage;
using tunnel::CheckUDPPacket;
using tunnel::UDPDrop;

// Fourteen bytes long, so the key's length field reads 0, 14 and the key occupies offsets 3 to 16
// in the packets that carry it.
const std::string kKey = "k3y-0123456789";

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each expected size is written out as a sum, so that a changed header shows up as a plain number.
// With the 14-byte key a handshake takes 3 + 14 = 17 bytes, while 100 bytes of data under a
// 36-byte ID take 5 + 14 + 36 + 100 = 155. The two extra header bytes are the ID length, which a
// handshake does not have.
TEST(UDPPacket, BuiltSizesAndLayout) {
  const std::string sid(36, 'a');
  const Bytes eight(8, 0x42);
  const std::size_t K = kKey.size();
  struct Case {
    const char* name;
    std::uint8_t type;
    std::string id;
    Bytes payload;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"handshake ignores the ID", tunnel::kUDPHandshake, "ignored", {}, 3 + K},
      {"ping with send time", tunnel::kUDPPing, "", eight, 5 + K + 8},
      {"pong echoing 3 bytes", tunnel::kUDPPong, "", Bytes(3, 1), 5 + K + 3},
      {"close for a 36-byte ID", tunnel::kUDPClose, sid, {}, 5 + K + 36},
      {"data", tunnel::kUDPData, sid, Bytes(100, 7), 5 + K + 36 + 100},
      {"data with empty ID still has the ID fields", tunnel::kUDPData, "", Bytes(1, 7), 5 + K + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes p = buildUDPMessage(c.type, kKey, c.id, c.payload);
    // Must stay an ASSERT: the checks below index into the packet and build iterators from these
    // offsets, which would run outside a packet that came out too short.
    ASSERT_EQ(p.size(), c.size);
    EXPECT_EQ(p[0], c.type);
    // The high byte of the key length is zero only because the key is shorter than 256 bytes; the
    // big-endian test covers longer ones.
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[2], K);
    EXPECT_EQ(std::string(p.begin() + 3, p.begin() + 3 + K), kKey);
    // A handshake ends right after the key, so offset 3 + K is already past its last byte and must
    // not be read.
    if (c.type != tunnel::kUDPHandshake) {
      // The shifted bytes are promoted to int, hence the cast of the size: both sides are compared
      // as signed values.
      EXPECT_EQ((p[3 + K] << 8) | p[4 + K], static_cast<int>(c.id.size()));
      EXPECT_EQ(std::string(p.begin() + 5 + K, p.begin() + 5 + K + c.id.size()), c.id);
      EXPECT_EQ(Bytes(p.begin() + 5 + K + c.id.size(), p.end()), c.payload);
    }
  }
}

// Both lengths need two different, nonzero bytes, otherwise swapped bytes could go unnoticed. The
// ID's length field starts behind the key, at 3 + 0x1234 = 4663.
TEST(UDPPacket, LengthFieldsAreBigEndian) {
  const std::string longKey(0x1234, 'k');
  const std::string longID(0x0102, 'i');
  const Bytes p = buildUDPMessage(tunnel::kUDPData, longKey, longID, Bytes(1, 9));
  EXPECT_EQ(p[1], 0x12);
  EXPECT_EQ(p[2], 0x34);
  EXPECT_EQ(p[3 + 0x1234], 0x01);
  EXPECT_EQ(p[4 + 0x1234], 0x02);
  // Reading the packet back ties the checker to the same byte order. Were the key length read as
  // 0x3412 = 13330, it would exceed the whole packet of 4924 bytes and count as an overrun.
  auto r = CheckUDPPacket(p, longKey, false);
  ASSERT_EQ(r.Drop, UDPDrop::none);
  EXPECT_EQ(r.Packet.ID, longID);
}

// Raw datagram builder for cases the builder cannot produce.
Bytes raw(std::uint8_t type, std::uint16_t keyLen, std::string_view key,
          std::optional<std::uint16_t> idLen = std::nullopt, std::string_view id = "",
          std::string_view payload = "") {
  // The key length is written as given and never compared with the key, which lets a case claim 10
  // bytes and supply 9.
  Bytes b{type, static_cast<std::uint8_t>(keyLen >> 8), static_cast<std::uint8_t>(keyLen)};
  b.insert(b.end(), key.begin(), key.end());
  // No ID length leaves the two bytes out altogether, whereas a length of 0 writes two zero bytes.
  // The first gives a packet that ends after the key, the second one with an empty ID.
  if (idLen) {
    b.push_back(static_cast<std::uint8_t>(*idLen >> 8));
    b.push_back(static_cast<std::uint8_t>(*idLen));
  }
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Many rows break two rules at once and expect the one tested first. Together they fix this order:
// public channel, minimum size, key overrun, empty key, wrong key, type, ID overrun, empty ID.
// Moving a check in CheckUDPPacket changes the reported reason even where the packet is still
// dropped.
TEST(UDPPacket, AcceptanceRulesInOrder) {
  const auto K = static_cast<std::uint16_t>(kKey.size());
  // Same length as the real key and different only in the last character, so a comparison of
  // lengths or of a prefix would not catch it.
  const std::string wrongKey = "k3y-0123456780";
  struct Case {
    const char* name;
    Bytes datagram;
    bool publicUDP;
    UDPDrop want;
  };
  // Valid in every respect, so in the first row nothing but the public channel flag can be the
  // reason for the drop.
  const Bytes good = buildUDPMessage(tunnel::kUDPData, kKey, "s1", bytesOf("hi"));
  const std::vector<Case> cases = {
      {"public channel on, well-formed packet", good, true, UDPDrop::publicUDP},
      {"public channel on, junk", Bytes{1}, true, UDPDrop::publicUDP},
      {"empty", {}, false, UDPDrop::tooShort},
      {"two bytes", Bytes{2, 0}, false, UDPDrop::tooShort},
      {"key length 10, 9 bytes follow", raw(2, 10, "123456789"), false, UDPDrop::keyOverrun},
      // Overrun is tested before the type: a bad type does not hide it.
      {"key overrun and type 9", raw(9, 10, "123456789"), false, UDPDrop::keyOverrun},
      {"key length 0", raw(1, 0, ""), false, UDPDrop::emptyKey},
      {"key length 0, type 0", raw(0, 0, "", 0), false, UDPDrop::emptyKey},
      {"key one byte short", raw(1, K - 1, std::string_view(kKey).substr(0, K - 1)), false,
       UDPDrop::wrongKey},
      {"key one byte long", raw(1, K + 1, kKey + "x"), false, UDPDrop::wrongKey},
      {"key differs in a byte", raw(1, K, wrongKey), false, UDPDrop::wrongKey},
      {"wrong key beats bad type", raw(0, K, wrongKey), false, UDPDrop::wrongKey},
      {"type 0", raw(0, K, kKey, 0), false, UDPDrop::badType},
      {"type 6", raw(6, K, kKey, 2, "s1", "x"), false, UDPDrop::badType},
      {"type 255", raw(255, K, kKey), false, UDPDrop::badType},
      {"bad type beats missing ID fields", raw(7, K, kKey), false, UDPDrop::badType},
      {"ping ends after the key", raw(4, K, kKey), false, UDPDrop::idOverrun},
      {"data with one byte after the key", raw(2, K, kKey, std::nullopt, "x"), false,
       UDPDrop::idOverrun},
      {"ID length past the end", raw(2, K, kKey, 3, "s1"), false, UDPDrop::idOverrun},
      {"ID overrun beats empty-ID rule", raw(3, K, kKey, 1), false, UDPDrop::idOverrun},
      {"data with empty ID", raw(2, K, kKey, 0, "", "payload"), false, UDPDrop::emptyID},
      {"close with empty ID", raw(3, K, kKey, 0), false, UDPDrop::emptyID},
      {"handshake ack with trailing bytes", raw(1, K, kKey, std::nullopt, "anything"), false,
       UDPDrop::none},
      {"bare handshake ack", raw(1, K, kKey), false, UDPDrop::none},
      {"ping with empty ID", raw(4, K, kKey, 0, "", "12345678"), false, UDPDrop::none},
      {"pong with an ID", raw(5, K, kKey, 2, "zz", "12345678"), false, UDPDrop::none},
      {"data with empty payload", raw(2, K, kKey, 2, "s1"), false, UDPDrop::none},
      {"close with trailing payload", raw(3, K, kKey, 2, "s1", "junk"), false, UDPDrop::none},
  };
  for (const auto& c : cases) {
    // EXPECT keeps the loop going after a mismatch, so one run lists every row that fails, each by
    // its name.
    EXPECT_EQ(CheckUDPPacket(c.datagram, kKey, c.publicUDP).Drop, c.want) << c.name;
  }
}

TEST(UDPPacket, EmptyOwnKeyDropsEverything) {
  // An empty key in a packet is refused, so a client without a key yet
  // accepts nothing, not even a packet whose key field matches its empty key.
  for (const Bytes& d : {raw(1, 0, ""), raw(2, 0, "", 2, "s1", "x"),
                         buildUDPMessage(tunnel::kUDPData, kKey, "s1", bytesOf("x"))}) {
    // Only the refusal is required, not its reason, because the packets differ: two have a key
    // length of 0, the third carries a real 14-byte key.
    EXPECT_NE(CheckUDPPacket(d, "", false).Drop, UDPDrop::none);
  }
}

// The want fields differ from the input where the type has no payload: a close packet is accepted
// with trailing bytes, but they must not appear in the result.
TEST(UDPPacket, AcceptedFieldsOwnTheirBytes) {
  struct Case {
    std::uint8_t type;
    std::string id;
    std::string payload;
    std::string wantID;
    std::string wantPayload;
  };
  const std::vector<Case> cases = {
      {tunnel::kUDPData, "sess", "datagram", "sess", "datagram"},
      {tunnel::kUDPClose, "sess", "ignored", "sess", ""},
      {tunnel::kUDPPing, "", "12345678", "", "12345678"},
      {tunnel::kUDPPong, "x", "abc", "x", "abc"},
  };
  for (const auto& c : cases) {
    // Converted to int because a std::uint8_t is streamed as a character, and these small values
    // would be unprintable.
    SCOPED_TRACE(int(c.type));
    Bytes buffer = buildUDPMessage(c.type, kKey, c.id, bytesOf(c.payload));
    auto r = CheckUDPPacket(buffer, kKey, false);
    // Wiping the datagram before looking at the result exposes any field that merely points into
    // it: such a field would now read as zeros. The order matters, since checks made before the
    // wipe would pass either way.
    std::fill(buffer.begin(), buffer.end(), 0);
    ASSERT_EQ(r.Drop, UDPDrop::none);
    EXPECT_EQ(r.Packet.Type, c.type);
    EXPECT_EQ(r.Packet.ID, c.wantID);
    EXPECT_EQ(r.Packet.Payload, bytesOf(c.wantPayload));
  }
  // Bytes shaped like an ID and a payload follow the key here, yet a handshake must report both as
  // empty. The datagram is a temporary that is gone after this statement, so the result cannot
  // lean on it either.
  auto hs = CheckUDPPacket(raw(1, static_cast<std::uint16_t>(kKey.size()), kKey, 2, "s1", "x"),
                           kKey, false);
  ASSERT_EQ(hs.Drop, UDPDrop::none);
  EXPECT_EQ(hs.Packet.Type, tunnel::kUDPHandshake);
  EXPECT_TRUE(hs.Packet.ID.empty());
  EXPECT_TRUE(hs.Packet.Payload.empty());
}

}  // namespace
