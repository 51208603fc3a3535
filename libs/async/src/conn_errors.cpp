#include "async/conn_errors.hpp"

#include <boost/asio/error.hpp>

#include <cctype>
#include <string>

namespace async {

namespace {
class ConnCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "conn"; }
  std::string message(int) const override { return "use of closed network connection"; }
};
}  // namespace

const boost::system::error_category& connCategory() {
  static const ConnCategory c;
  return c;
}

std::string ioErrorText(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  if (ec == asio::error::timed_out) return "i/o timeout";
  if (ec == asio::error::operation_aborted) return "operation was canceled";
  if (ec == asio::error::eof) return "EOF";
  // Platform texts start with a capital ("Connection refused"); ours read
  // as the tail of a sentence.
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace async
