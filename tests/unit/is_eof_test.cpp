// isEOF decides whether a dropped control connection is logged as a failure
// or taken as a normal end, so every form an end arrives in is checked.
#include "async/conn_errors.hpp"
#include "core/is_eof.hpp"
#include "tunnel/message_codec.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

TEST(IsEOF, NormalEndsAndFailures) {
  namespace aerr = boost::asio::error;
  const struct {
    const char* name;
    async::Error err;
    bool want;
  } cases[] = {
      {"decoder's clean end", tunnel::ErrEndOfStream(), true},
      {"platform end of file", async::Error::fromCode(aerr::eof), true},
      {"our connection closed", async::Error::fromCode(async::ConnErrc::closed), true},
      {"closed, wrapped", async::Error::wrap("read", async::Error::fromCode(async::ConnErrc::closed)), true},
      {"closed text without a code", async::Error("read tcp 1.2.3.4:5: use of closed network connection"), true},
      {"end inside a message", tunnel::ErrUnexpectedEndOfStream(), false},
      {"syntax error", async::Error("invalid character 'x' looking for beginning of value"), false},
      {"time-out", async::Error::fromCode(aerr::timed_out), false},
      {"reset", async::Error::fromCode(aerr::connection_reset), false},
      {"no error", async::Error(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velmora::isEOF(c.err), c.want) << c.name;
  }
}
