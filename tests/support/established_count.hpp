#pragma once
// The TCP connections toward a loopback port that are established, asked of
// the kernel in a netlink dump it filters itself.
//
// No listing of the kernel's table is a snapshot: /proc/net/tcp is read a
// page per system call, and even one dump yields the processor between
// buckets. A connection counted in an early bucket may close before one in
// a later bucket opens, and both are counted; under load and fast turnover
// that showed several connections more than ever existed at once. What two
// dumps in a row both hold did exist together (each was there when the
// first dump ended and when the second began), so counting that common part
// never counts too many: `EstablishedPeak` does.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

namespace testsupport {

// The kernel's cookies of the established connections toward `port`,
// sorted; empty when the kernel cannot be asked (no sock_diag in it).
inline std::optional<std::vector<std::uint64_t>> establishedTo(unsigned short port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;

  // Bytecode: accept when the destination port is `port`, else jump past
  // the end (a reject).
  struct {
    nlmsghdr nl;
    inet_diag_req_v2 req;
    nlattr attr;
    inet_diag_bc_op op[2];
  } msg{};
  msg.nl.nlmsg_len = sizeof msg;
  msg.nl.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nl.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << TCP_ESTABLISHED;
  msg.attr.nla_len = sizeof msg.attr + sizeof msg.op;
  msg.attr.nla_type = INET_DIAG_REQ_BYTECODE;
  msg.op[0] = {INET_DIAG_BC_D_EQ, sizeof msg.op, sizeof msg.op + 4};
  msg.op[1] = {0, 0, port};

  std::optional<std::vector<std::uint64_t>> found;
  if (::send(fd, &msg, sizeof msg, 0) == static_cast<ssize_t>(sizeof msg)) {
    std::vector<std::uint64_t> cookies;
    alignas(nlmsghdr) char buf[32768];
    for (bool done = false; !done;) {
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      auto len = static_cast<unsigned>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          std::sort(cookies.begin(), cookies.end());
          found = std::move(cookies);
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        cookies.push_back(std::uint64_t{m->id.idiag_cookie[1]} << 32 | m->id.idiag_cookie[0]);
      }
    }
  }
  ::close(fd);
  return found;
}

// The most connections toward a port seen established together, from dumps
// taken one after another.
class EstablishedPeak {
 public:
  explicit EstablishedPeak(unsigned short port) : port_(port) {}

  // False when the kernel cannot be asked.
  bool sample() {
    auto now = establishedTo(port_);
    if (!now) return false;
    std::vector<std::uint64_t> both;
    std::set_intersection(last_.begin(), last_.end(), now->begin(), now->end(), std::back_inserter(both));
    peak_ = std::max(peak_, static_cast<int>(both.size()));
    last_ = std::move(*now);
    return true;
  }
  int peak() const { return peak_; }

 private:
  unsigned short port_;
  std::vector<std::uint64_t> last_;
  int peak_ = 0;
};

}  // namespace testsupport
