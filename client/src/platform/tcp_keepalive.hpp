#pragma once
// The keep-alive timing of one TCP socket, which each system sets its own way.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace velmora::platform {

// The first probe after `period` of silence, then one every `period`.
// Errors are ignored, as for every TCP tuning.
void setKeepAlivePeriod(boost::asio::ip::tcp::socket& s, std::chrono::seconds period);

}  // namespace velmora::platform
