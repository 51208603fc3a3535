// The dashboard frame, byte for byte: the panel is redrawn in place, so a
// missing erase or a wrong pad leaves stale characters on the user's screen.
#include "control/control_session.hpp"
#include "dashboard/dashboard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The baseline each test starts from: a test overwrites just the fields it is about and leaves the
// rest. The byte-for-byte and visible-line tests spell these values out, so changing one here
// means changing both. The subdomain and base domain are not set, and with "tcp" the public row
// shows the public host.
velmora::frameInputs sampleInputs() {
  velmora::frameInputs in;
  // Order matters: upload rate, download rate, total up, total down. The frame adds "/s" to the
  // first two itself, so "1.50 KB" is shown as "1.50 KB/s".
  in.traffic = {"1.50 KB", "512 B", "2.00 MB", "10.0 KB"};
  in.roundTrip = 37ms;
  in.sessions = {2, 7};
  in.publicHost = "tunnel.example:40001";
  in.localAddr = "localhost:3000";
  in.protocol = "tcp";
  in.clock = "09:05:03";
  return in;
}

// Works on whole strings because "═" takes several bytes in UTF-8, so the std::string fill
// constructor cannot repeat it. A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The frame's lines without the home, erase and colour sequences: what a
// user reads on the screen.
std::vector<std::string> visibleLines(const std::string& frame) {
  // A match needs a real ESC byte. An escape spelled out as the text \x1b[2J therefore survives
  // the stripping, and the tests on server texts can compare it.
  const std::string plain = std::regex_replace(frame, std::regex("\033\\[[0-9;?]*[A-Za-z]"), "");
  std::vector<std::string> lines;
  std::istringstream is(plain);
  // The closing erase sequence comes after the last newline and is already stripped, so getline
  // finds nothing there and adds no extra entry: the frame gives 14 lines.
  for (std::string line; std::getline(is, line);) lines.push_back(line);
  return lines;
}

TEST(RenderFrame, WholeFrameByteForByte) {
  const std::string border = "\033[1m\033[96m" + repeat("═", 54);
  // The reset comes before the two spaces, so each row's text starts unstyled. Some rows add one
  // more space of their own, hence "||   Status" but "||  Traffic" in the visible lines.
  const std::string bar = "\033[1m\033[96m||\033[0m  ";
  // The status row ends without a reset: its bold green lasts until the next bar sets its own
  // style and resets it.
  const std::string want =
      "\033[H" +
      border + "\033[K\n" +
      bar + " Status   : \033[32m\033[1mACTIVE (09:05:03)\033[K\n" +
      bar + " Local     : \033[36mlocalhost:3000\033[0m\033[K\n" +
      bar + " Public    : \033[32mtunnel.example:40001\033[0m\033[K\n" +
      bar + " Protocol  : \033[35mTCP\033[0m\033[K\n" +
      border + "\033[K\n" +
      bar + "Traffic  : Up  \033[32m1.50 KB/s\033[0m Down  \033[34m512 B/s\033[0m\033[K\n" +
      bar + "Total    : \033[36m2.00 MB\033[0m Up | \033[36m10.0 KB\033[0m Down\033[K\n" +
      bar + "Sessions : active \033[33m2\033[0m | total \033[36m7\033[0m\033[K\n" +
      bar + "Ping     : \033[32m37 ms [||||]\033[0m\033[K\n" +
      bar + " Version   : \033[35m4.2.0\033[0m\033[K\n" +
      "\033[1m\033[96m╚" + repeat("═", 54) + "\033[K\n" +
      "\033[K\n" +
      "\033[36m  Press 'q' or ESC to quit\033[0m\033[K\n" +
      "\033[J";
  EXPECT_EQ(velmora::renderFrame(sampleInputs()), want);
}

TEST(RenderFrame, LinesAsTheUserReadsThem) {
  const auto lines = visibleLines(velmora::renderFrame(sampleInputs()));
  const std::vector<std::string> want = {
      repeat("═", 54),
      "||   Status   : ACTIVE (09:05:03)",
      "||   Local     : localhost:3000",
      "||   Public    : tunnel.example:40001",
      "||   Protocol  : TCP",
      repeat("═", 54),
      "||  Traffic  : Up  1.50 KB/s Down  512 B/s",
      "||  Total    : 2.00 MB Up | 10.0 KB Down",
      "||  Sessions : active 2 | total 7",
      "||  Ping     : 37 ms [||||]",
      "||   Version   : 4.2.0",
      "╚" + repeat("═", 54),
      "",
      "  Press 'q' or ESC to quit",
  };
  EXPECT_EQ(lines, want);
}

// The host is matched exactly, not trimmed: empty or "pending..." means connecting, while "
// pending..." with a leading space already counts as active.
TEST(RenderFrame, StatusFollowsPublicHost) {
  struct Case {
    std::string publicHost;
    const char* status;  // colour, bold, word
  } cases[] = {
      {"", "\033[33m\033[1mCONNECTING ("},
      {"pending...", "\033[33m\033[1mCONNECTING ("},
      {" pending...", "\033[32m\033[1mACTIVE ("},
      {"pending", "\033[32m\033[1mACTIVE ("},
      {"1.2.3.4:5000", "\033[32m\033[1mACTIVE ("},
  };
  for (const auto& c : cases) {
    auto in = sampleInputs();
    in.publicHost = c.publicHost;
    // Searches the raw frame, since the colour is part of what is checked. The expected text stops
    // at the bracket, which keeps the clock out of it.
    EXPECT_NE(velmora::renderFrame(in).find(std::string("Status   : ") + c.status), std::string::npos)
        << "publicHost \"" << c.publicHost << "\"";
  }
}

// For http the address is built from subdomain and base domain and the public host is ignored; an
// empty subdomain also drops the dot. Other protocols show the public host, or "pending..." when
// it is blank. A blank protocol reads as TCP.
TEST(RenderFrame, PublicAddressAndProtocolTexts) {
  struct Case {
    std::string protocol, publicHost, subdomain, baseDomain;
    const char* publicRow;
    const char* protocolRow;
  } cases[] = {
      {"http", "ignored:1", "shop", "tunnels.example", "||   Public    : https://shop.tunnels.example", "||   Protocol  : HTTP"},
      {"http", "ignored:1", "", "tunnels.example", "||   Public    : https://tunnels.example", "||   Protocol  : HTTP"},
      {"http", "", "", "", "||   Public    : https://", "||   Protocol  : HTTP"},
      {"tcp", "t.example:4000", "sub", "base", "||   Public    : t.example:4000", "||   Protocol  : TCP"},
      {"udp", "", "", "", "||   Public    : pending...", "||   Protocol  : UDP"},
      {"udp", " \t ", "", "", "||   Public    : pending...", "||   Protocol  : UDP"},
      {"", "h:1", "", "", "||   Public    : h:1", "||   Protocol  : TCP"},
      {"  ", "h:1", "", "", "||   Public    : h:1", "||   Protocol  : TCP"},
  };
  for (const auto& c : cases) {
    auto in = sampleInputs();
    in.protocol = c.protocol;
    in.publicHost = c.publicHost;
    in.subdomain = c.subdomain;
    in.baseDomain = c.baseDomain;
    const auto lines = visibleLines(velmora::renderFrame(in));
    // Stops the test before the fixed indexes below could read past the end of a shorter frame.
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[3], c.publicRow) << "protocol \"" << c.protocol << "\"";
    EXPECT_EQ(lines[4], c.protocolRow) << "protocol \"" << c.protocol << "\"";
  }
}

TEST(RenderFrame, ServerTextsCannotDriveTheTerminal) {
  const auto escCount = [](const std::string& frame) { return std::count(frame.begin(), frame.end(), '\x1b'); };
  // A fixed count serves all the cases: the connecting and active styles use two escapes each, so
  // the http cases with an empty public host do not shift it.
  const auto ownEscapes = escCount(velmora::renderFrame(sampleInputs()));
  struct Case {
    const char* name;
    std::string protocol, publicHost, subdomain, baseDomain;
    int row;  // of the visible lines
    // Raw literals hold the escaped spelling: one ESC byte is expected as the four characters
    // \x1b, and a newline as a backslash and an n.
    std::string want;
  } cases[] = {
      {"public host that clears the screen and forges a row", "tcp",
       "\x1b[2J\x1b[Hevil:1\n||   Public    : tunnel.example:40001", "", "", 3,
       R"(||   Public    : \x1b[2J\x1b[Hevil:1\n||   Public    : tunnel.example:40001)"},
      {"public host with an 8-bit CSI and a clipboard write", "udp", "h\xc2\x9b" "2J\x1b]52;c;aGk=\x07:1", "", "", 3,
       R"(||   Public    : h\u009b2J\x1b]52;c;aGk=\a:1)"},
      {"subdomain and base domain", "http", "", "a\x1b[8m", "b\rc", 3, R"(||   Public    : https://a\x1b[8m.b\rc)"},
      {"Vietnamese subdomain stays as it is", "http", "", "cửa-hàng", "tunnels.example", 3,
       "||   Public    : https://cửa-hàng.tunnels.example"},
      {"protocol", "tcp\x1b[2J", "h:1", "", "", 4, R"(||   Protocol  : TCP\x1b[2J)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = sampleInputs();
    in.protocol = c.protocol;
    in.publicHost = c.publicHost;
    in.subdomain = c.subdomain;
    in.baseDomain = c.baseDomain;
    const auto frame = velmora::renderFrame(in);
    EXPECT_EQ(escCount(frame), ownEscapes) << "an escape from the server reached the terminal";
    // U+009B is a one-character CSI with no ESC byte in it, so the count above would not notice
    // it.
    EXPECT_EQ(frame.find("\xc2\x9b"), std::string::npos);
    const auto lines = visibleLines(frame);
    // A newline let through from the host would split its row and make 15 lines, so the size also
    // proves that no row was forged.
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[c.row], c.want);
  }
}

TEST(RenderFrame, PingAndSessionFigures) {
  struct Case {
    // Nanoseconds allow the smallest negative value. Truncated to milliseconds, -1ns becomes 0, so
    // the N/A row depends on the sign being seen before such a rounding.
    std::chrono::nanoseconds rtt;
    // Open sessions are signed and may show as -1; the total must print the full unsigned 64-bit
    // range, here 2^64 - 1.
    velmora::sessionStats sessions;
    const char* pingRow;
    const char* sessionRow;
  } cases[] = {
      {-1ns, {0, 0}, "||  Ping     : N/A [----]", "||  Sessions : active 0 | total 0"},
      {501ms, {-1, 18446744073709551615u}, "||  Ping     : 501 ms [    ]",
       "||  Sessions : active -1 | total 18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto in = sampleInputs();
    in.roundTrip = c.rtt;
    in.sessions = c.sessions;
    const auto lines = visibleLines(velmora::renderFrame(in));
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[9], c.pingRow);
    EXPECT_EQ(lines[8], c.sessionRow);
  }
}

// The counters differ so that the sums can be told apart: open is 2, as 1 active plus 1 legacy
// UDP, and total is 5, as 2 plus 3, with the legacy count left out.
TEST(RenderFrame, InputsComeFromTheClient) {
  velmora::client c;
  velmora::registration reg;
  reg.publicHost = "p:1";
  reg.localAddr = "127.0.0.1:8080";
  reg.protocol = "udp";
  c.stats.activeSessions = 1;
  c.stats.totalSessions = 2;
  c.stats.totalUDPSessions = 3;
  c.stats.legacyUDPSessions = 1;
  const auto in = velmora::frameInputsOf(c, reg, velmora::zeroTrafficStats(), 12ms);
  EXPECT_EQ(in.sessions.open, 2);
  EXPECT_EQ(in.sessions.total, 5u);
  EXPECT_EQ(in.roundTrip, 12ms);
  EXPECT_EQ(in.localAddr, "127.0.0.1:8080");
  // The clock is not passed in, so only its form can be checked: 23:59:59 matches, 24:00:00 does
  // not, and regex_match allows no text around it.
  EXPECT_TRUE(std::regex_match(in.clock, std::regex("([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]"))) << in.clock;
}

}  // namespace
