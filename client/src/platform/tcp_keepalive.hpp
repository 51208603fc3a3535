#pragma once
// The keep-alive timing of one TCP socket, which each system sets its own way.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace velmora::platform {

// The first probe after `period` of silence, then one every `period`.
// Errors are ignored, as for every TCP tuning.
void setKeepAlivePeriod(boost::asio::ip::tcp::socket& s, std::chrono::seconds period);

// A path that goes silent ends the connection after `limit`: data left
// unacknowledged that long ends it (TCP_USER_TIMEOUT on Linux, TCP_MAXRT on
// Windows), and so do keep-alive probes unanswered that long, counted from
// the last thing heard (`probes` of them, every `period`). A live peer that
// only stops reading still answers, so it is not cut. Errors are ignored.
void setDeadPathLimit(boost::asio::ip::tcp::socket& s, std::chrono::seconds limit, std::chrono::seconds period,
                      int probes);

}  // namespace velmora::platform
