#pragma once
// The opt-in health and metrics endpoint (VELMORA_METRICS_ADDR): a small
// HTTP/1.1 server on a loop of its own (see runtime.hpp).
//
//   GET /healthz  200 while the process runs
//   GET /ready    200 while a control connection is registered, else 503
//                 with one line saying why
//   GET /metrics  the figures in the Prometheus text format
//   /inspect/...  the inspector, while VELMORA_INSPECT is on (inspect_site.hpp)
//
// It only reads the client's atomics and snapshots, so nothing it does can
// hold up a tunnel loop. Every connection gets one answer and is closed;
// each has a time limit for its request and its answer, heads are capped,
// and connections beyond a cap are closed at once, so a slow or hostile
// client costs a bounded amount and never more than this loop.
//
// Thread safety: open() and stop() may be called from any thread; the rest
// runs on the endpoint's executor.
#include "async/error.hpp"
#include "monitor/metrics_address.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace velmora {

struct client;

struct metricsLimits {
  // For reading a request, and again for writing its answer.
  std::chrono::milliseconds exchangeTime{5000};
  std::size_t headLimit = 8 * 1024;
  std::size_t maxConnections = 32;
};

class inspectorSite;

class metricsEndpoint : public std::enable_shared_from_this<metricsEndpoint> {
 public:
  // Binds and listens at once, so a taken port fails start-up rather than
  // a scrape. Serving begins with start().
  static async::Result<std::shared_ptr<metricsEndpoint>> open(client& c, boost::asio::any_io_executor ex,
                                                              const metricsAddress& at, metricsLimits limits = {});

  // "host:port" it listens on, the port resolved when 0 was asked for.
  std::string address() const { return address_; }

  void start();
  // Closes the listener and every connection; the tasks then end.
  void stop();

  metricsEndpoint(client& c, boost::asio::ip::tcp::acceptor acceptor, metricsLimits limits, std::string host);
  ~metricsEndpoint();

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(boost::beast::tcp_stream& stream);
  boost::asio::awaitable<void> endGently(boost::beast::tcp_stream& stream);
  std::string metricsText();

  client& c_;
  boost::asio::ip::tcp::acceptor acceptor_;
  metricsLimits limits_;
  std::string address_;
  std::list<boost::beast::tcp_stream> open_;
  // The inspector's page and API, while VELMORA_INSPECT is on.
  std::unique_ptr<inspectorSite> site_;
  bool stopped_ = false;
  // Counters never go back, though the sources they are taken from may
  // lag for an instant when a session starts.
  std::uint64_t lastUp_ = 0;
  std::uint64_t lastDown_ = 0;
};

}  // namespace velmora
