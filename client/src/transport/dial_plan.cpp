/*
 * Decides in which order a dial tries its addresses and how long each attempt may last, from its
 * arguments alone.
 */
#include "transport/dial_plan.hpp"

#include <algorithm>

namespace velmora {

using boost::asio::ip::tcp;

std::vector<tcp::endpoint> dialOrder(const std::vector<tcp::endpoint>& addrs) {
  if (addrs.empty()) return {};
  const bool leadIsV6 = addrs.front().address().is_v6();
  std::vector<tcp::endpoint> lead, other;
  for (const auto& ep : addrs) (ep.address().is_v6() == leadIsV6 ? lead : other).push_back(ep);
  std::vector<tcp::endpoint> order;
  order.reserve(addrs.size());
  // Takes one from each family per round: v6 a, b, c with v4 x gives a, x, b, c.
  for (std::size_t i = 0; i < lead.size() || i < other.size(); ++i) {
    if (i < lead.size()) order.push_back(lead[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

bool hasBothFamilies(const std::vector<tcp::endpoint>& addrs) {
  return std::any_of(addrs.begin(), addrs.end(), [](const tcp::endpoint& ep) { return ep.address().is_v4(); }) &&
         std::any_of(addrs.begin(), addrs.end(), [](const tcp::endpoint& ep) { return ep.address().is_v6(); });
}

std::chrono::nanoseconds attemptTimeLimit(std::chrono::nanoseconds remaining, std::size_t addressesLeft,
                                          std::chrono::nanoseconds minimum) {
  if (remaining <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  // The last address gets all that is left; this also keeps a zero count out of the division.
  if (addressesLeft <= 1) return remaining;
  const auto share = remaining / static_cast<std::int64_t>(addressesLeft);
  // With a 2 s minimum, 10 s for 4 addresses gives 2.5 s each; for 10 addresses the 1 s share is
  // raised to 2 s, and with 1.5 s left the limit is 1.5 s.
  if (share >= minimum) return share;
  return std::min(minimum, remaining);
}

}  // namespace velmora
