#include "async/conn_errors.hpp"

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

}  // namespace async
