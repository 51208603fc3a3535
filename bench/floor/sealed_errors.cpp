/*
 * Gives the link's error codes a category name and message texts, through one static category
 * object, since Boost tells categories without an id apart by address.
 */
#include "sealed_errors.hpp"

#include <string>

namespace relayfloor {

namespace {
class SealedCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "sealed link"; }
  std::string message(int e) const override {
    return e == static_cast<int>(SealedErrc::truncated) ? "link ended inside a record" : "bad record on the link";
  }
};
}  // namespace

const boost::system::error_category& sealedCategory() {
  static const SealedCategory c;
  return c;
}

}  // namespace relayfloor
