// The strict UUID text form and the public session ID rule built on it: IDs
// reach frames and map keys byte for byte, so near-misses must be refused.
#include "tunnel/public_udp_session_id.hpp"
#include "tunnel/uuid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UUIDText, StrictThirtySixCharacterForm) {
  struct Case {
    std::string text;
    bool uuid;     // IsUUIDText
    bool session;  // validPublicUDPSessionID
  };
  const std::vector<Case> cases = {
      {"7c9e6679-7425-40de-944b-e07fc1f90ae7", true, true},
      {"7C9E6679-7425-40DE-944B-E07FC1F90AE7", true, true},
      {"7c9E6679-7425-40De-944b-E07fc1f90aE7", true, true},
      {"00000000-0000-0000-0000-000000000000", true, true},
      {"7c9e6679-7425-40de-944b-e07fc1f90ae", false, false},     // 35
      {"7c9e6679-7425-40de-944b-e07fc1f90ae7a", false, false},   // 37
      {"7c9e66797-425-40de-944b-e07fc1f90ae7", false, false},    // hyphen moved
      {"7c9e6679a7425-40de-944b-e07fc1f90ae7", false, false},    // letter at a hyphen
      {"7c9e6679-7425-40de-944b-e07fc1f90aeg", false, false},    // g
      {"7c9e6679-7425-40de-944b-e07fc1f90a e", false, false},    // blank
      {"{7c9e6679-7425-40de-944b-e07fc1f90a}", false, false},    // braces
      {"7c9e6679+7425+40de+944b+e07fc1f90ae7", false, false},
      {std::string("7c9e6679-7425-40de-944b-e07fc1f90a\0""7", 36), false, false},
      {"", false, false},
      // 32 hexadecimal digits: a session ID, never a UUID text.
      {"7c9e6679742540de944be07fc1f90ae7", false, true},
      {"00112233445566778899AABBCCDDEEFF", false, true},
      {"00112233445566778899aabbccddeefg", false, false},
      {"0011223344556677-899aabbccddeeff", false, false},
      {"00112233445566778899aabbccddeef", false, false},    // 31
      {"00112233445566778899aabbccddeeff0", false, false},  // 33
      // 32 bytes of which some belong to a multi-byte character.
      {"00112233445566778899aabbccdd\xc3\xa9" "ee", false, false},
      {"urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tunnel::IsUUIDText(c.text), c.uuid) << c.text;
    EXPECT_EQ(tunnel::validPublicUDPSessionID(c.text), c.session) << c.text;
  }
}

}  // namespace
