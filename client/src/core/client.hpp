#pragma once
// The one record of all state of a running client, created by start-up and
// shared by every task for the life of the process. The operations that the
// record's fields serve live in their own files as free functions taking
// `client&` (control_session, supervisor, proxy, traffic_stats, ...).
//
// Thread safety: fields are grouped by the lock or atomic that guards them.
// Fields without a guard are written by start-up or by the supervisor's own
// thread of control between sessions, and only read by session tasks.
#include "async/latest_queue.hpp"
#include "async/once_flag.hpp"
#include "async/signal.hpp"
#include "async/stream_conn.hpp"
#include "async/worker_counter.hpp"
#include "transport/tls_config.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

inline constexpr const char* kEngineVersion = "4.2.0";

class jsonWriter;
class jsonReader;
struct clientWebStream;
struct udpClientSession;
struct publicUDPClient;

// Display texts handed from the traffic task to the dashboard.
struct trafficStats {
  std::string upRate;
  std::string downRate;
  std::string totalUp;
  std::string totalDown;
};

struct client {
  // Where every task of the client runs; start-up provides it.
  boost::asio::any_io_executor executor;
  // Where each new forwarded connection lives: the program hands out its
  // event loops in turn. Empty: a strand of `executor`.
  std::function<boost::asio::any_io_executor()> connectionExecutor;

  std::string serverAddr;
  std::string localAddr;
  std::string key;
  std::string clientID;
  std::int64_t remotePort = 0;
  std::string publicHost;
  std::string protocol;
  std::string subdomain;
  std::string baseDomain;
  std::string certFingerprint;
  std::string authToken;
  bool uiEnabled = false;
  std::string localURL;
  std::string requestedLocalURL;
  std::string streamKey;

  std::mutex webMu;
  std::map<std::string, std::shared_ptr<clientWebStream>> webStreams;
  async::WorkerCounter webWorkers;

  TLSConfigPtr originTLS;

  // Replaced at every reconnect while data connections and requests of
  // earlier sessions still run: read and swapped with std::atomic_load and
  // std::atomic_store (controlWriter() in control_session.hpp).
  async::StreamConnPtr control;
  std::shared_ptr<jsonWriter> enc;
  std::shared_ptr<jsonReader> dec;
  async::OnceFlag closeOnce;
  async::WorkerCounter controlWorkers;
  // Per control connection: replaced by connectControl, so tasks take their
  // own shared_ptr copy when they start.
  std::shared_ptr<async::Signal> done;
  std::shared_ptr<async::Signal> trafficQuit;
  std::shared_ptr<async::LatestQueue<trafficStats>> statusCh;
  std::shared_ptr<async::LatestQueue<std::chrono::nanoseconds>> pingCh;

  std::atomic<std::uint64_t> bytesUp{0};
  std::atomic<std::uint64_t> bytesDown{0};
  std::atomic<std::int64_t> pingSent{0};
  std::atomic<std::uint32_t> exitFlag{0};
  std::atomic<std::int64_t> activeSessions{0};
  std::atomic<std::uint64_t> totalSessions{0};

  std::mutex udpMu;
  std::map<std::string, std::shared_ptr<udpClientSession>> udpSessions;
  std::shared_ptr<boost::asio::ip::udp::socket> udpConn;
  bool udpReady = false;
  bool publicUDPEnabled = false;
  std::shared_ptr<publicUDPClient> publicUDP;

  std::mutex udpCtrlMu;
  std::shared_ptr<boost::asio::steady_timer> udpPingTicker;
  std::shared_ptr<async::Signal> udpPingStop;
  std::chrono::steady_clock::time_point udpLastPong{};
  bool udpControlWarned = false;

  std::atomic<std::uint64_t> totalUDPSessions{0};
  std::vector<std::uint8_t> udpSecret;
};

}  // namespace velmora
