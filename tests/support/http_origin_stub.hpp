#pragma once
// A stand-in web origin on 127.0.0.1 for the HTTP tests: it reads each
// request raw (so tests see exactly what reached its wire), records it, and
// answers with whatever the test put in place. Runs on a thread of its own.
//
// Thread safety: every member may be called from any thread.
#include "async/stream_conn.hpp"
#include "loopback_tls_server.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// One request as it arrived.
struct seenRequest {
  std::string head;  // request line and fields, each ending in CRLF, without the blank line
  std::string body;  // as many bytes as its Content-Length said

  std::string requestLine() const;
  // The values of every field named `name` in any letter case, in order.
  std::vector<std::string> values(std::string_view name) const;
};

class HTTPOriginStub {
 public:
  // Writes the answer; the connection is closed after it.
  using Answer = std::function<boost::asio::awaitable<void>(async::StreamConnPtr)>;

  HTTPOriginStub();
  std::string address() const { return server_.address(); }

  // How the next connections are answered. Default: 200 with body "ok".
  // The request is read whole first, unless `afterHead`: then the answer
  // starts once the request's head is in, and the body is its to read or
  // leave.
  void answer(Answer a, bool afterHead = false);
  // Bodies are kept with what was seen unless turned off, as a test that
  // sends many large requests and measures memory must.
  void keepBodies(bool keep);
  // Connections accepted so far.
  std::size_t contacts();
  std::vector<seenRequest> seen();

 private:
  boost::asio::awaitable<void> serve(async::StreamConnPtr conn);

  std::mutex mu_;
  Answer answer_;
  bool afterHead_ = false;
  bool keepBodies_ = true;
  std::vector<seenRequest> seen_;
  LoopbackTLSServer server_;  // last: it stops first, while the rest is still there
};

// Reads one request (head and a Content-Length body, or the head and
// whatever came with it when `headOnly`); nothing on a failure. Without
// `keepBody` the body is read and dropped.
boost::asio::awaitable<std::optional<seenRequest>> readHTTPRequest(async::StreamConnPtr conn, bool headOnly = false,
                                                                   bool keepBody = true);

// Answers with these bytes as they are.
HTTPOriginStub::Answer answerRaw(std::string bytes);
// "HTTP/1.1 <status>", the fields, Content-Length and the body.
HTTPOriginStub::Answer answerWith(int status, std::vector<std::pair<std::string, std::string>> fields,
                                  std::string body);
// Writes `head` (may be empty), then holds the connection open without
// another byte until the client closes it.
HTTPOriginStub::Answer answerThenHold(std::string head);
// Writes `head`, then `piece` again and again until the client goes.
HTTPOriginStub::Answer answerEndless(std::string head, std::string piece);
// Writes `bytes`, then reads what the client still sends until it goes.
HTTPOriginStub::Answer answerThenRead(std::string bytes);
// Writes `head`, then one byte of body every `gap`, forever.
HTTPOriginStub::Answer answerTrickling(std::string head, std::chrono::milliseconds gap);

}  // namespace testsupport
