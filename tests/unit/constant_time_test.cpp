// The comparison both ends use for secrets a peer offers (tokens, stream
// keys, cookies): equal only for the same bytes, whatever the lengths.
#include "tunnel/constant_time.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(ConstantTimeEquals, EqualOnlyForTheSameBytes) {
  // Forty equal bytes let the next two copies differ at one end only, so a comparison that skips
  // the first or the last byte gives a wrong answer.
  const std::string key(40, 'k');
  std::string lastDiffers = key;
  lastDiffers.back() = 'K';
  std::string firstDiffers = key;
  firstDiffers.front() = 'K';
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The string holding a NUL is built with an explicit length of 3. A comparison that stopped at
  // the NUL would see just "a" and call the pair equal.
  const std::vector<Case> cases = {
      {"", "", true},
      {"token", "token", true},
      {"token", "Token", false},
      {"token", "token ", false},
      {"token", "", false},
      {std::string("a\0b", 3), "a", false},
      {key, key, true},
      {key, key.substr(1), false},
      {key, key + "k", false},
      {key, lastDiffers, false},
      {key, firstDiffers, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel::ConstantTimeEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;

  const std::array<std::uint8_t, 4> cookie{1, 2, 3, 4};
  const std::array<std::uint8_t, 4> other{1, 2, 3, 5};
  EXPECT_TRUE(tunnel::ConstantTimeEquals(cookie, cookie));
  EXPECT_FALSE(tunnel::ConstantTimeEquals(cookie, other));
  // The first three bytes match the full cookie, so the differing length alone must make the
  // result false.
  EXPECT_FALSE(tunnel::ConstantTimeEquals(std::span<const std::uint8_t>(cookie).first(3), cookie));
}

}  // namespace
