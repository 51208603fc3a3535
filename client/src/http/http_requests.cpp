#include "http/http_requests.hpp"
#include "async/tuple_token.hpp"

#include "async/signal.hpp"
#include "control/control_session.hpp"
#include "control/json_writer.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/origin_dial.hpp"
#include "http/origin_request.hpp"
#include "http/origin_response.hpp"
#include "inspect/capture_recorders.hpp"
#include "tunnel/origin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <optional>

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

using async::kTok;

using originRequest = http::request<http::vector_body<std::uint8_t>>;

struct originResponse {
  http::response_header<> head;  // header fields only, never trailers
  std::vector<std::uint8_t> body;  // without its transfer coding
};

struct originExchange {
  originFailure failure = originFailure::none;
  originResponse response;
};

// The origin connection belongs to one exchange and goes with it, whatever
// way the exchange ends.
struct closeOnExit {
  async::StreamConnPtr conn;
  ~closeOnExit() { conn->close(); }
};

bool hasCloseToken(std::string_view value) {
  const std::string lower = asciiLower(value);
  std::size_t start = 0;
  while (start <= lower.size()) {
    const auto comma = std::min(lower.find(',', start), lower.size());
    if (trimSpace(std::string_view(lower).substr(start, comma - start)) == "close") return true;
    start = comma + 1;
  }
  return false;
}

// Every request is the only one on its connection: the origin is asked to
// close once it has answered, unless the forwarded headers already ask so.
bool asksToClose(const headerFields& fields) {
  return std::any_of(fields.begin(), fields.end(), [](const auto& f) {
    return asciiLower(f.first) == "connection" && hasCloseToken(f.second);
  });
}

originRequest buildRequest(std::string method, std::string target, const std::string& authority,
                           const headerFields& fields, std::vector<std::uint8_t> body) {
  originRequest req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, authority);
  for (const auto& [name, value] : fields) req.insert(name, value);
  // Many servers expect a length on these even when the body is empty.
  const bool lengthAlways = method == "POST" || method == "PUT" || method == "PATCH";
  if (!body.empty() || lengthAlways) req.content_length(body.size());
  if (!asksToClose(fields)) req.insert(http::field::connection, "close");
  req.body() = std::move(body);
  return req;
}

// Writes the request; the read of the answer goes on meanwhile. The wait
// for the response header starts once the request is written whole (or
// its write has failed), unless the header is already in. A write error is
// not the answer: the origin may have answered and stopped reading, and
// the read then finds its answer. Never completes by itself: the read ends
// the exchange.
asio::awaitable<void> writeRequest(async::StreamConn& stream, originRequest& req, const bool& headerSeen,
                                   std::chrono::nanoseconds headerWait, async::Clock::time_point overall) {
  co_await http::async_write(stream, req, kTok);
  if (!headerSeen) stream.setReadDeadline(std::min(overall, async::Clock::now() + headerWait));
  async::Signal never;
  co_await never.wait(kTok);
}

asio::awaitable<originExchange> exchangeBody(const client& c, registrationPtr reg, originRequest req,
                                             async::Clock::time_point overall, requestCapture& cap) {
  originExchange out;
  const bool head = req.method() == http::verb::head;

  auto dialed = co_await dialHTTPOrigin(c.cfg, *reg);
  if (!dialed) {
    out.failure = originFailure::connection;
    co_return out;
  }
  const closeOnExit owned{*dialed};
  cap.connected();
  async::StreamConn& stream = **dialed;
  (*dialed)->setWriteDeadline(overall);
  (*dialed)->setReadDeadline(overall);

  bool headerSeen = false;
  auto readResponse = [&]() -> asio::awaitable<void> {
    beast::flat_buffer buf;
    originHeader header = co_await readOriginHeader(stream, buf, head);
    headerSeen = true;
    if (header.failure != originFailure::connection) cap.answered();
    (*dialed)->setReadDeadline(overall);
    out.failure = header.failure;
    if (out.failure == originFailure::none) {
      out.failure = co_await readOriginBody(stream, buf, header, kBufferedBodyLimit, out.response.body);
    }
    out.response.head = std::move(header.head);
    // The answer is in: a write still going on is cut short.
    (*dialed)->close();
  };
  co_await (readResponse() || writeRequest(stream, req, headerSeen, c.cfg.limits.httpResponseHeader, overall));
  co_return out;
}

// A queued request gets its exchange, or its time limit or the process's
// stop comes first.
asio::awaitable<bool> waitForExchange(client& c, bufferedSlots::pass& slot, async::Clock::time_point overall) {
  auto r = co_await (c.bufferedRequests.exchange(slot, overall) || c.tasks.stopping().wait(kTok));
  co_return r.index() == 0 && std::get<0>(r);
}

// A request ends with its own time limits, or when the process stops.
asio::awaitable<std::optional<originExchange>> exchange(client& c, registrationPtr reg, originRequest req,
                                                        async::Clock::time_point overall, requestCapture& cap) {
  auto r = co_await (exchangeBody(c, std::move(reg), std::move(req), overall, cap) || c.tasks.stopping().wait(kTok));
  if (r.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

tunnel::Message successReply(std::string id, originResponse res) {
  tunnel::Message m;
  m.Type = "http_response";
  m.ID = std::move(id);
  m.StatusCode = res.head.result_int();
  for (const auto& f : res.head) {
    const std::string name = canonicalHeaderKey(f.name_string());
    // The body handed over is no longer in the origin's transfer coding.
    if (asciiLower(name) == "transfer-encoding") continue;
    m.HeaderValues[name].emplace_back(f.value());
  }
  for (const auto& [name, values] : m.HeaderValues) m.Headers[name] = values.front();
  m.Body = std::move(res.body);
  return m;
}

// Through the writer the client holds now, not the one of the session the
// request came in on: after a reconnect, the new session carries the reply.
asio::awaitable<bool> sendReply(client& c, const tunnel::Message& m) {
  auto enc = controlWriter(c);
  if (!enc) co_return false;
  co_return !co_await enc->Encode(m);
}

std::string originTextOf(const registration& reg) {
  return reg.localURL.empty() ? "http://" + reg.localAddr : reg.localURL;
}

tunnel::Message errorReply(std::string id, int statusCode, std::string text) {
  tunnel::Message m;
  m.Type = "http_response";
  m.ID = std::move(id);
  m.StatusCode = statusCode;
  m.Headers["Content-Type"] = "text/plain";
  m.Body.assign(text.begin(), text.end());
  return m;
}

// What goes back for one request: the origin's answer, or the client's own
// error answer.
struct requestAnswer {
  tunnel::Message reply;
  bool fromOrigin = false;
};

requestAnswer refusal(const std::string& id, int statusCode, std::string text) {
  return {errorReply(id, statusCode, std::move(text)), false};
}

// Serves one request against the origin; nothing when the process stops
// first, and then no reply is due.
asio::awaitable<std::optional<requestAnswer>> answerRequest(client& c, registrationPtr reg, tunnel::Message msg,
                                                            std::optional<bufferedSlots::pass> slot,
                                                            requestCapture& cap) {
  auto origin = tunnel::ParseOrigin(originTextOf(*reg));
  if (!origin) co_return refusal(msg.ID, 502, "Invalid configured origin");
  std::string target = originRequestTarget(msg.Path);
  if (target.empty()) co_return refusal(msg.ID, 502, "Invalid origin request path");
  if (msg.Body.size() > kBufferedBodyLimit) {
    co_return refusal(msg.ID, 413, "Buffered connector request limit exceeded; upgrade server for streaming");
  }
  std::string method = msg.Method.empty() ? "GET" : msg.Method;
  if (!isHTTPToken(method)) co_return refusal(msg.ID, 502, "invalid method " + quoteText(method));
  // A field HTTP/1.1 does not allow fails like a broken connection and
  // never reaches the origin: it could smuggle a header or a request.
  auto fields = forwardedHeaders(msg);
  if (!fields) co_return refusal(msg.ID, 502, "Origin connection failed");

  // The time limit runs from here: waiting for an exchange is part of
  // getting a connection to the origin.
  const auto overall = async::Clock::now() + c.cfg.limits.httpRequest;
  if (!slot) co_return refusal(msg.ID, 502, "Origin connection failed");
  if (!co_await waitForExchange(c, *slot, overall)) {
    if (c.tasks.stopping().closed()) co_return std::nullopt;
    co_return refusal(msg.ID, 502, "Origin connection failed");
  }
  auto done = co_await exchange(c, reg, buildRequest(std::move(method), std::move(target), origin->authority,
                                                     *fields, std::move(msg.Body)),
                                overall, cap);
  slot.reset();
  if (!done) co_return std::nullopt;
  switch (done->failure) {
    case originFailure::connection:
      co_return refusal(msg.ID, 502, "Origin connection failed");
    case originFailure::eventStream:
      co_return refusal(msg.ID, 501, "Server upgrade required for SSE streaming");
    case originFailure::coding:
      co_return refusal(msg.ID, 502, "Origin response transfer coding not supported");
    case originFailure::read:
      co_return refusal(msg.ID, 502, "Origin response read failed");
    case originFailure::tooLarge:
      co_return refusal(msg.ID, 502,
                        "Buffered response exceeds " + std::to_string(kBufferedBodyLimit) +
                            " bytes; upgrade server for streaming");
    case originFailure::none:
      break;
  }
  co_return requestAnswer{successReply(msg.ID, std::move(done->response)), true};
}

}  // namespace

asio::awaitable<void> sendHTTPError(client& c, std::string id, int statusCode, std::string text) {
  co_await sendReply(c, errorReply(std::move(id), statusCode, std::move(text)));
}

asio::awaitable<void> handleHTTPRequest(client& c, registrationPtr reg, tunnel::Message msg,
                                        std::optional<bufferedSlots::pass> admitted) {
  const gaugeHold inFlight(c.stats.bufferedRequests);
  requestCapture cap(c.inspector, msg);
  const std::size_t requestBytes = msg.Body.size();
  auto answer = co_await answerRequest(c, std::move(reg), std::move(msg), std::move(admitted), cap);
  if (!answer) {
    cap.abandoned("the client stopped");
    co_return;
  }
  const bool sent = co_await sendReply(c, answer->reply);
  if (sent && answer->fromOrigin) {
    c.stats.bytesDown.fetch_add(requestBytes);
    c.stats.bytesUp.fetch_add(answer->reply.Body.size());
  }
  cap.replied(answer->reply, !answer->fromOrigin, sent ? "" : "not sent: no control connection");
}

asio::awaitable<std::uint64_t> replayHTTPRequest(client& c, tunnel::Message msg, std::uint64_t replayOf) {
  requestCapture cap(c.inspector, msg, captureKind::replay, replayOf);
  // A replay waits in the queue of buffered requests like one from the
  // server, and counts against the same bounds.
  auto admitted = c.bufferedRequests.queue(msg.Body.size());
  auto answer = co_await answerRequest(c, currentRegistration(c), std::move(msg), std::move(admitted), cap);
  if (!answer) {
    cap.abandoned("the client stopped");
    co_return cap.id();
  }
  cap.replied(answer->reply, !answer->fromOrigin);
  co_return cap.id();
}

}  // namespace velmora
