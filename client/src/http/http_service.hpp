#pragma once
// The service of an HTTP tunnel: buffered requests ("http_request"), raw
// streams ("http_stream", "http_stream_cancel") and pairs announced by
// "proxy", whose local side is the web origin.
#include "control/service.hpp"
#include "core/registration.hpp"
#include "http/http_streams.hpp"

namespace velmora {

class httpService final : public tunnelService {
 public:
  httpService(client& c, controlSession& s);

  // Streams open now, from any thread.
  std::size_t streamCount() const { return streams_.size(); }

 protected:
  boost::asio::awaitable<bool> onMessage(tunnel::Message& msg) override;
  boost::asio::awaitable<void> onClose() override;

 private:
  client& c_;
  const registrationPtr reg_;
  httpStreams streams_;
};

}  // namespace velmora
