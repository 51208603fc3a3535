#include "http/host_routes.hpp"

#include <cctype>

namespace devserver {

namespace {
// Names kept for tunnels that are gone; beyond this, old ones are forgotten
// and answer 404 again.
constexpr std::size_t kRouteLimit = 4096;
}  // namespace

bool HostRoutes::claim(const RoutePtr& route) {
  std::lock_guard g(mu_);
  auto it = routes_.find(route->host);
  if (it != routes_.end()) {
    const auto& held = it->second;
    if (!held->gone && held->tun->clientId != route->tun->clientId) return false;
    it->second = route;
    return true;
  }
  if (routes_.size() >= kRouteLimit) forgetSomeGone();
  routes_.emplace(route->host, route);
  return true;
}

void HostRoutes::forgetSomeGone() {
  for (auto it = routes_.begin(); it != routes_.end();) {
    it = it->second->gone ? routes_.erase(it) : std::next(it);
  }
}

RoutePtr HostRoutes::find(std::string_view host) const {
  std::lock_guard g(mu_);
  auto it = routes_.find(std::string(host));
  return it == routes_.end() ? nullptr : it->second;
}

void HostRoutes::clear() {
  std::unordered_map<std::string, RoutePtr> all;
  {
    std::lock_guard g(mu_);
    all.swap(routes_);
  }
}

std::string routeHostOf(std::string_view hostHeader) {
  std::string_view h = hostHeader;
  if (!h.empty() && h.front() == '[') {
    // An IPv6 literal never names a tunnel, but its colons are not a port.
    const auto close = h.find(']');
    h = close == std::string_view::npos ? h : h.substr(0, close + 1);
  } else if (const auto colon = h.rfind(':'); colon != std::string_view::npos) {
    h = h.substr(0, colon);
  }
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  std::string out(h);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace devserver
