/*
 * Checks the error code first, then falls back to searching the text; an empty error is no end of
 * stream.
 */
#include "core/is_eof.hpp"

#include "async/conn_errors.hpp"

#include <boost/asio/error.hpp>

namespace velmora {

bool isEOF(const async::Error& err) {
  if (!err) return false;
  const auto code = err.code();
  if (code == boost::asio::error::eof || code == async::ConnErrc::closed) return true;
  return err.text().find("use of closed network connection") != std::string::npos;
}

}  // namespace velmora
