#pragma once
// The service of the client's latest session as the kind a test expects,
// or null (no session yet, or another kind).
#include "control/control_session.hpp"

#include <memory>

namespace testsupport {

template <class Service>
std::shared_ptr<Service> serviceOf(const velmora::client& c) {
  auto s = c.session.load();
  return s ? std::dynamic_pointer_cast<Service>(s->service) : nullptr;
}

}  // namespace testsupport
