/*
 * Serves one request per connection: the loopback server hands each connection to a coroutine that
 * reads the request, records it, runs the current answer and closes. The answer, its flags and the
 * recorded requests are shared with the test's threads under one mutex, which is held only for
 * short copies and not across a co_await. The answer makers return closures that own their bytes,
 * so one answer can serve many connections.
 */
#include "http_origin_stub.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

namespace testsupport {

namespace asio = boost::asio;

namespace {

bool sameFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Takes the string by value so that the bytes live in the coroutine frame until the write is over.
asio::awaitable<void> writeText(async::StreamConnPtr conn, std::string s) {
  if (!s.empty()) co_await conn->writeAll(asio::buffer(s));
}

asio::awaitable<void> readUntilClosed(async::StreamConnPtr conn) {
  char buf[4096];
  for (;;) {
    auto r = co_await conn->readSome(asio::buffer(buf));
    if (r.ec) co_return;
  }
}

}  // namespace

std::string seenRequest::requestLine() const { return head.substr(0, head.find("\r\n")); }

std::vector<std::string> seenRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  // Starting at the CRLF after the request line keeps that line from being read as a field. With
  // "GET / HTTP/1.1", "Host: a" and their CRLFs, pos is 14, the field spans 16 to 23, and the loop
  // ends because 23 + 2 is the head's size.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string_view line = std::string_view(head).substr(start, pos - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !sameFold(line.substr(0, colon), name)) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    out.emplace_back(v);
  }
  return out;
}

// The server member is built last, so the mutex, the answer and the record exist before the
// handler can touch them.
HTTPOriginStub::HTTPOriginStub()
    : answer_(answerWith(200, {}, "ok")),
      server_(LoopbackTLSServer::Mode::plain, nullptr,
              [this](async::StreamConnPtr conn) { return serve(std::move(conn)); }) {}

// A connection takes the flags before it reads and the answer after it has read, so a new answer
// also applies to a request still arriving.
void HTTPOriginStub::answer(Answer a, bool afterHead) {
  std::lock_guard g(mu_);
  answer_ = std::move(a);
  afterHead_ = afterHead;
}

void HTTPOriginStub::keepBodies(bool keep) {
  std::lock_guard g(mu_);
  keepBodies_ = keep;
}

std::size_t HTTPOriginStub::contacts() { return server_.waitRecords(0, std::chrono::milliseconds(0)).size(); }

std::vector<seenRequest> HTTPOriginStub::seen() {
  std::lock_guard g(mu_);
  return seen_;
}

asio::awaitable<void> HTTPOriginStub::serve(async::StreamConnPtr conn) {
  bool afterHead, keepBodies;
  {
    std::lock_guard g(mu_);
    afterHead = afterHead_;
    keepBodies = keepBodies_;
  }
  // A request cut short gives nothing: it is neither recorded nor answered.
  auto req = co_await readHTTPRequest(conn, afterHead, keepBodies);
  if (!req) {
    conn->close();
    co_return;
  }
  // This copy has to live until the await below ends, because a lambda coroutine reads its
  // captures through the closure object, and a test may replace the shared answer meanwhile.
  Answer answer;
  {
    std::lock_guard g(mu_);
    // Recorded before the answer runs, so a client that has its reply will find its request in
    // `seen()`.
    seen_.push_back(std::move(*req));
    answer = answer_;
  }
  co_await answer(conn);
  conn->close();
}

asio::awaitable<std::optional<seenRequest>> readHTTPRequest(async::StreamConnPtr conn, bool headOnly,
                                                            bool keepBody) {
  std::string buf;
  // Small: a stub may read hundreds of requests at once in a flood test.
  std::vector<char> chunk(16 * 1024);
  std::size_t end;
  // Searches the whole buffer each time, so a blank line split between two reads is still found.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    auto r = co_await conn->readSome(asio::buffer(chunk));
    buf.append(chunk.data(), r.bytes);
    if (r.ec) co_return std::nullopt;
  }
  seenRequest req;
  // Keeps the CRLF of the last field and drops the blank line. If the terminator is found at 23,
  // the head is 25 bytes long and the body starts at 27.
  req.head = buf.substr(0, end + 2);
  req.body = buf.substr(end + 4);
  if (headOnly) co_return req;
  const auto lengths = req.values("Content-Length");
  const std::size_t length = lengths.empty() ? 0 : std::stoull(lengths.front());
  // Counted before the body may be dropped, since bytes that came with the head are part of the
  // length: with 4 of 10 here, 6 are still to be read.
  std::size_t got = req.body.size();
  if (!keepBody) req.body = std::string();
  while (got < length) {
    auto r = co_await conn->readSome(asio::buffer(chunk));
    got += r.bytes;
    if (keepBody) req.body.append(chunk.data(), r.bytes);
    if (r.ec) co_return std::nullopt;
  }
  co_return req;
}

HTTPOriginStub::Answer answerRaw(std::string bytes) {
  return [bytes](async::StreamConnPtr conn) { return writeText(conn, bytes); };
}

// The length is computed here and follows the given fields, so `fields` should not carry one. The
// default answer goes out as "HTTP/1.1 200 Status", "Content-Length: 2", a blank line and "ok".
HTTPOriginStub::Answer answerWith(int status, std::vector<std::pair<std::string, std::string>> fields,
                                  std::string body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& [k, v] : fields) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return answerRaw(std::move(out));
}

HTTPOriginStub::Answer answerEndless(std::string head, std::string piece) {
  return [head, piece](async::StreamConnPtr conn) -> asio::awaitable<void> {
    co_await writeText(conn, head);
    // Pieces are joined into writes of at least 64 KiB, so 1000-byte pieces make batches of 66000
    // bytes. `piece` must not be empty, or the batch would never fill.
    std::string batch;
    while (batch.size() < 64 * 1024) batch += piece;
    for (;;) {
      auto w = co_await conn->writeAll(asio::buffer(batch));
      if (w.ec) co_return;
    }
  };
}

// Closing a socket with unread input can reset the connection and cost the client the answer, so
// the rest is drained first.
HTTPOriginStub::Answer answerThenRead(std::string bytes) {
  return [bytes](async::StreamConnPtr conn) -> asio::awaitable<void> {
    co_await writeText(conn, bytes);
    co_await readUntilClosed(conn);
  };
}

HTTPOriginStub::Answer answerThenHold(std::string head) {
  return [head](async::StreamConnPtr conn) -> asio::awaitable<void> {
    co_await writeText(conn, head);
    // With nothing more to write, reading is how the client's close gets noticed.
    co_await readUntilClosed(conn);
  };
}

HTTPOriginStub::Answer answerTrickling(std::string head, std::chrono::milliseconds gap) {
  return [head, gap](async::StreamConnPtr conn) -> asio::awaitable<void> {
    co_await writeText(conn, head);
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
      t.expires_after(gap);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      // Nothing is read here, so a client that has gone shows only as a failed write.
      auto w = co_await conn->writeAll(asio::buffer("x", 1));
      if (w.ec) co_return;
    }
  };
}

}  // namespace testsupport
