// Interoperability with an independent AES-GCM implementation
// (python3-cryptography): our fresh output is opened there. Needs python3, so
// it is left out where the tests run without it (the Windows build).
#include "tunnel/public_udp_frame.hpp"
#include "tunnel/udp_cipher.hpp"

#include "hex_text.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

using testsupport::hexText;

struct OpenerItem {
  std::string mode;  // "seal" or "frame"
  Bytes key;
  Bytes data;
};

// Runs the opener script once for all items; returns its exit status and
// one output line per item.
std::pair<int, std::vector<std::string>> runOpener(const std::vector<OpenerItem>& items) {
  // From the build's own record of the source tree: a compiler cache may
  // make __FILE__ relative to a build directory the test does not run in.
  const auto script = std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "vectors" / "open_udp.py";
  std::string cmd = "/usr/bin/python3 '" + script.string() + "'";
  for (const auto& it : items) cmd += " " + it.mode + " " + hexText(it.key) + " " + hexText(it.data);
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
    OpenerItem item;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"seal", key, *sealed}, hexText(plain)},
      {{"seal", key, *emptySealed}, ""},
      {{"frame", key, *frame}, client + " 1 5 " + sid + " " + hexText(plain)},
      {{"frame", key, *hello}, client + " 2 1 - -"},
      {{"frame", key, forged}, "invalid"},
  };
  std::vector<OpenerItem> items;
  for (const auto& c : cases) items.push_back(c.item);
  auto [rc, lines] = runOpener(items);
  if (rc == 3) GTEST_SKIP() << "python3-cryptography missing";
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].want) << i;
}

}  // namespace
