// Buffered HTTP requests over loopback: a scripted server registers an HTTP
// tunnel and sends "http_request" messages on a real control session; a
// stand-in origin records exactly what reached its wire and answers as each
// case needs.
#include "client_rig.hpp"
#include "established_count.hpp"
#include "heap_peak.hpp"
#include "run_coro.hpp"
#include "http/http_requests.hpp"
#include "http_origin_stub.hpp"
#include "loopback_tls_server.hpp"
#include "open_descriptors.hpp"
#include "scripted_server.hpp"
#include "scripted_session_test.hpp"
#include "sanitized_build.hpp"
#include "test_certs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testsupport::ClientRig;
using testsupport::HTTPOriginStub;
using testsupport::ScriptedConn;
using testsupport::ScriptedServer;
using testsupport::seenRequest;

// The table rows build their bodies from this constant, but the expected error texts spell out
// 10485760, so a changed limit means changing those texts as well.
constexpr std::size_t kLimit = velmora::kBufferedBodyLimit;
// The client gives this one text for several causes: a late, oversized or malformed response
// header, a request header it refuses to send, and a TLS origin it does not trust. A row expecting
// it therefore tells the causes apart only by its setup and by whether the origin was contacted.
constexpr const char* kConnectionFailed = "Origin connection failed";
constexpr const char* kBadPath = "Invalid origin request path";

// Builds text whose content depends on position, so a lost or shifted block shows up in a
// comparison. Index 1 gives 7, an 'h', and index 4 gives 28 % 26 = 2, a 'c'. The i / 251 term
// moves the sequence on by one letter every 251 bytes: index 251 gives 1758 % 26 = 16, a 'q',
// where i * 7 alone would give 'p'. Without that term the text would repeat every 26 bytes; with
// it, only every 251 * 26 = 6526.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }
std::string textOf(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

using testsupport::pauseFor;

// The next "http_response" for `id`, skipping anything else the client sends.
asio::awaitable<async::Result<tunnel::Message>> replyFor(ScriptedConn& control, const std::string& id) {
  for (;;) {
    auto m = co_await control.readMessage();
    // A read error is returned too, so the loop ends when the connection does and the caller must
    // test the result. Pongs and replies to other IDs are lost here, which is why the tests that
    // count those read the connection themselves.
    if (!m || (m->Type == "http_response" && m->ID == id)) co_return m;
  }
}

// One row of a table run by runTable. The two flags come last with defaults, so most rows leave
// them out; a row ending in "false, true" is an endless one, and a row ending in a single "true"
// answers after the head.
struct BufferedCase {
  const char* name;
  // May be null, which leaves the plain request for "/" with no method and no body.
  std::function<void(tunnel::Message&)> shape;  // the http_request beyond its ID
  // Also decides the expected number of origin connections: exactly one when set, none when null.
  HTTPOriginStub::Answer answer;                // null: the origin must not be reached
  std::int64_t status;
  // Selects which set of checks runTable applies. An origin's own 502 must leave this empty, since
  // it is a normal reply whose bytes are counted.
  std::string errorText;  // error replies: the body; empty for an answer from the origin
  // May be null. It gets the last request the origin recorded, so it suits only rows that reach
  // the origin.
  std::function<void(const tunnel::Message& reply, const seenRequest& seen)> check;
  bool answersAfterHead = false;  // the origin answers before it reads the body
  bool endless = false;           // the origin sends without end: memory and time must stay bounded
};

// Resident memory of this process in bytes: now, or at its peak since the
// peak was last reset.
std::size_t residentBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The rfind with position 0 matches only at the start of the line. For "VmRSS:  2048 kB" the
    // text after the field name is parsed as 2048, with leading blanks skipped and the unit
    // ignored, and the result is 2048 * 1024 = 2097152.
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  }
  // An unreadable status file and a missing field both end up here as zero.
  return 0;
}
// On Linux, writing 5 to this file sets the peak resident size (VmHWM) back to the current size.
// Without it the peak would still include whatever earlier tests in the process used.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Connections established toward 127.0.0.1:`port` on this machine.
// A client registered for an HTTP tunnel in buffered mode (the server offers
// no streaming), forwarding to a stand-in origin.
class BufferedRequests : public testsupport::ScriptedSessionTest {
 protected:
  // Prepares the settings before any session exists; a test that needs other values changes them
  // before it calls startSession.
  void SetUp() override {
    ScriptedSessionTest::SetUp();
    rig.c.cfg.protocol = "http";
    rig.c.cfg.localAddr = origin.address();
    // Shorter than the overall request limit below, so a silent origin fails as a missing header
    // and a trickling body as a read failure, each with its own text.
    rig.c.cfg.limits.httpResponseHeader = 1s;
    // Room for the 10 MiB cases to finish; the trickling case waits it out.
    rig.c.cfg.limits.httpRequest = 3s * testsupport::kSanitizedSlowdown;
    // What the scripted server answers a registration with. Its protocol has to agree with the one
    // in the client's settings, so a test that changes one changes both.
    registered.ClientID = "srv-1";
    registered.Protocol = "http";
  }

  // Leaves the method empty on purpose; the client turns that into GET.
  static tunnel::Message request(std::string id, std::string path = "/") {
    tunnel::Message m;
    m.Type = "http_request";
    m.ID = std::move(id);
    m.Path = std::move(path);
    return m;
  }

  // Each case's request on one session, one after another, with the reply
  // and the counters checked as the case says.
  void runTable(const std::vector<BufferedCase>& cases) {
    startSession();
    // Declared outside the coroutine because endSession needs it after the run is over.
    std::shared_ptr<ScriptedConn> control;
    // The closure is a temporary that lives until the rig.run call ends, and the coroutine reaches
    // its captures through it, so the coroutine must not outlast that call.
    rig.run(s, [&]() -> asio::awaitable<void> {
      control = co_await server->registerClient(registered);
      if (!control) co_return;
      int n = 0;
      for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh ID for each row, "r-1", "r-2" and so on, keeps replyFor from taking a reply
        // meant for another row.
        const std::string id = "r-" + std::to_string(++n);
        tunnel::Message m = request(id);
        if (tc.shape) tc.shape(m);
        // A row that must not reach the origin still gets an answer installed. If the client
        // connects after all, the 500 fails the status check at once instead of leaving the test
        // to wait.
        origin.answer(tc.answer ? tc.answer : testsupport::answerWith(500, {}, "must not be reached"),
                      tc.answersAfterHead);
        // The stub and the counters are shared by all rows of the session, so the checks compare
        // growth since this point and not absolute values.
        const std::size_t contactsBefore = origin.contacts();
        const std::uint64_t upBefore = rig.c.stats.bytesUp.load();
        const std::uint64_t downBefore = rig.c.stats.bytesDown.load();

        // Measured for endless rows only, and started before the request goes out so that
        // everything the client buffers for it is included.
        std::optional<testsupport::HeapPeak> heap;
        if (tc.endless) heap.emplace();
        const auto sent = std::chrono::steady_clock::now();
        co_await control->send(m);
        auto reply = co_await replyFor(*control, id);
        if (tc.endless) {
          const std::size_t grew = heap->stop();
          if (testsupport::kHeapPeakMeasured) {
            // 32u << 20 is 33554432 bytes, a little over three times the body limit: room for a
            // bounded reader's buffers, but not for one that keeps collecting.
            EXPECT_LT(grew, 32u << 20) << "memory grew with what the origin sent";
          }
          // An endless origin would also be cut off by the overall time limit, with the same
          // read-failure text. Finishing earlier is what shows that a size bound stopped it.
          EXPECT_LT(std::chrono::steady_clock::now() - sent, rig.c.cfg.limits.httpRequest)
              << "the bound was only found by the time limit";
        }
        if (!reply) {
          // Without a reply the control connection is of no more use, so the rest of the table is
          // abandoned and not just this row.
          ADD_FAILURE() << reply.error().text();
          co_return;
        }
        EXPECT_EQ(reply->StatusCode, tc.status);
        // Counters move only after a reply went out; give the client that step.
        co_await pauseFor(20ms);
        const std::uint64_t upGrew = rig.c.stats.bytesUp.load() - upBefore;
        const std::uint64_t downGrew = rig.c.stats.bytesDown.load() - downBefore;
        // A reply made by the client itself carries exactly one header and no value lists, and
        // moves neither counter, even if the origin had already sent part of a body.
        if (!tc.errorText.empty()) {
          EXPECT_EQ(textOf(reply->Body), tc.errorText);
          EXPECT_EQ(reply->Headers, (std::map<std::string, std::string>{{"Content-Type", "text/plain"}}));
          EXPECT_TRUE(reply->HeaderValues.empty());
          EXPECT_EQ(upGrew, 0u);
          EXPECT_EQ(downGrew, 0u);
        } else {
          // Up is what goes to the server, the response body; down is what came from it, the
          // request body. In the row answered with "stored", up grows by 6 and down by the full
          // limit.
          EXPECT_EQ(upGrew, reply->Body.size());
          EXPECT_EQ(downGrew, m.Body.size());
        }
        // Holds for failing rows as well: a timeout or a malformed response must cost one
        // connection, so a silent retry would be caught here.
        EXPECT_EQ(origin.contacts() - contactsBefore, tc.answer ? 1u : 0u);
        if (tc.check) {
          // The list is tested before back() is called on it, since back() on an empty vector is
          // undefined. The table then goes on with the next row.
          auto seen = origin.seen();
          if (seen.empty()) {
            ADD_FAILURE() << "the origin saw nothing";
            continue;
          }
          tc.check(*reply, seen.back());
        }
      }
    }(), 60s * testsupport::kSanitizedSlowdown);
    endSession(control);
  }

  // One stub serves the whole test; runTable gives it a new answer before each request.
  HTTPOriginStub origin;
};


TEST_F(BufferedRequests, EdgeCasesAgainstALoopbackOrigin) {
  // The row lambdas capture these strings by reference, so they must stay alive until runTable
  // returns.
  const std::string up = pattern(kLimit);
  const std::string down = pattern(kLimit);
  const std::string host = origin.address();
  // The path is captured by value because the returned lambda is stored in the table and runs long
  // after this call has ended.
  auto withPath = [](std::string path) { return [path](tunnel::Message& m) { m.Path = path; }; };

  const std::vector<BufferedCase> cases = {
      {"a body of exactly the limit goes up byte for byte",
       [&](tunnel::Message& m) {
         m.Method = "POST";
         m.Body = bytesOf(up);
       },
       testsupport::answerWith(201, {}, "stored"), 201, "",
       [&](const tunnel::Message& reply, const seenRequest& seen) {
         EXPECT_EQ(seen.requestLine(), "POST / HTTP/1.1");
         EXPECT_EQ(seen.values("Content-Length"), std::vector<std::string>{std::to_string(kLimit)});
         // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 10 MiB; the
         // other large comparisons do the same.
         EXPECT_TRUE(seen.body == up) << "request body changed on the way";
         EXPECT_EQ(textOf(reply.Body), "stored");
       }},
      {"one byte more is refused without reaching the origin",
       [&](tunnel::Message& m) {
         m.Method = "POST";
         // One byte over the limit, with a null answer: the refusal has to come before any
         // connection to the origin.
         m.Body = bytesOf(up + "x");
       },
       nullptr, 413, "Buffered connector request limit exceeded; upgrade server for streaming", nullptr},
      {"a response of exactly the limit comes down byte for byte", nullptr,
       testsupport::answerWith(200, {{"Content-Type", "application/octet-stream"}}, down), 200, "",
       [&](const tunnel::Message& reply, const seenRequest&) {
         EXPECT_TRUE(textOf(reply.Body) == down) << "response body changed on the way";
         EXPECT_EQ(reply.Headers.at("Content-Type"), "application/octet-stream");
       }},
      {"one byte more gives the buffered-response text", nullptr,
       testsupport::answerWith(200, {}, down + "x"), 502,
       "Buffered response exceeds 10485760 bytes; upgrade server for streaming", nullptr},
      {"a close-delimited response one byte over the limit is refused the same way", nullptr,
       testsupport::answerRaw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + down + "x"), 502,
       "Buffered response exceeds 10485760 bytes; upgrade server for streaming", nullptr},
      {"an event stream is refused without waiting for its body", nullptr,
       testsupport::answerThenHold("HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream; charset=utf-8\r\n\r\n"
                                   "data: first\n\n"),
       501, "Server upgrade required for SSE streaming", nullptr},
      {"a lone asterisk is no path", withPath("*"), nullptr, 502, kBadPath, nullptr},
      {"a bare word is no path", withPath("index.html"), nullptr, 502, kBadPath, nullptr},
      {"an empty path is no path", withPath(""), nullptr, 502, kBadPath, nullptr},
      {"a full URL is no path", withPath("http://elsewhere.test/x"), nullptr, 502, kBadPath, nullptr},
      {"a query reaches the origin as sent", withPath("/a?b=c"), testsupport::answerWith(200, {}, ""), 200, "",
       [](const tunnel::Message&, const seenRequest& seen) { EXPECT_EQ(seen.requestLine(), "GET /a?b=c HTTP/1.1"); }},
      {"an escaped slash keeps its escaping", withPath("/a%2Fb"), testsupport::answerWith(200, {}, ""), 200, "",
       [](const tunnel::Message&, const seenRequest& seen) { EXPECT_EQ(seen.requestLine(), "GET /a%2Fb HTTP/1.1"); }},
      {"an empty method is GET, with the origin's host, asked to close, without a body", withPath("/x"),
       testsupport::answerWith(204, {}, ""), 204, "",
       [&](const tunnel::Message& reply, const seenRequest& seen) {
         EXPECT_EQ(seen.requestLine(), "GET /x HTTP/1.1");
         EXPECT_EQ(seen.values("Host"), std::vector<std::string>{host});
         EXPECT_EQ(seen.values("Connection"), std::vector<std::string>{"close"});
         // A GET without a body declares no length, whereas the empty PUT further down must send
         // "0".
         EXPECT_TRUE(seen.values("Content-Length").empty());
         EXPECT_TRUE(seen.values("Accept-Encoding").empty()) << "compression asked for";
         EXPECT_TRUE(reply.Body.empty());
       }},
      {"a redirect comes back as it came and is not followed", withPath("/old"),
       testsupport::answerWith(302, {{"Location", "/new"}}, ""), 302, "",
       [&](const tunnel::Message& reply, const seenRequest&) {
         EXPECT_EQ(reply.Headers.at("Location"), "/new");
         // The same header is delivered in two forms: a single string in Headers and the full list
         // in HeaderValues.
         EXPECT_EQ(reply.HeaderValues.at("Location"), std::vector<std::string>{"/new"});
       }},
      {"the origin's own 502 is a normal reply with every header value", nullptr,
       testsupport::answerRaw("HTTP/1.1 502 Bad Gateway\r\nset-cookie: a=1\r\nSet-Cookie: b=2\r\n"
                              "Content-Length: 4\r\n\r\ngone"),
       502, "",
       [](const tunnel::Message& reply, const seenRequest&) {
         EXPECT_EQ(textOf(reply.Body), "gone");
         // The origin spelled the name in two ways, yet both lines land under "Set-Cookie".
         // Headers keeps the first value only, and HeaderValues keeps both in the order they
         // arrived.
         EXPECT_EQ(reply.Headers.at("Set-Cookie"), "a=1");
         EXPECT_EQ(reply.HeaderValues.at("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
         EXPECT_FALSE(reply.Headers.contains("Content-Type")) << "an origin reply is not an error reply";
       }},
      {"a chunked response arrives whole and no longer chunked", nullptr,
       testsupport::answerRaw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
       200, "",
       [](const tunnel::Message& reply, const seenRequest&) {
         EXPECT_EQ(textOf(reply.Body), "abcde");
         // The body has already been joined from its chunks, 3 + 2 = 5 bytes, so passing the
         // chunked label on would describe framing that is gone.
         EXPECT_FALSE(reply.HeaderValues.contains("Transfer-Encoding"));
       }},
      {"an interim answer is skipped", nullptr,
       testsupport::answerRaw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"), 200,
       "", [](const tunnel::Message& reply, const seenRequest&) { EXPECT_EQ(textOf(reply.Body), "hi"); }},
      {"a HEAD answer has no body, whatever its length says",
       [](tunnel::Message& m) { m.Method = "HEAD"; },
       testsupport::answerThenHold("HTTP/1.1 200 OK\r\nContent-Length: 20000000\r\n\r\n"), 200, "",
       [](const tunnel::Message& reply, const seenRequest& seen) {
         EXPECT_EQ(seen.requestLine(), "HEAD / HTTP/1.1");
         EXPECT_TRUE(reply.Body.empty());
         // The declared length is above the buffer limit and the origin keeps the connection open.
         // The row passes only if the client neither applies the limit to that number nor waits
         // for a body.
         EXPECT_EQ(reply.Headers.at("Content-Length"), "20000000");
       }},
      {"no response header in time fails like the connection", nullptr, testsupport::answerThenHold(""), 502,
       kConnectionFailed, nullptr},
      {"a body trickling past the overall limit is a read failure", nullptr,
       // Stretched with the limit, so the body still outlasts it.
       testsupport::answerTrickling("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
                                    200ms * testsupport::kSanitizedSlowdown),
       502,
       "Origin response read failed", nullptr},
      {"a response header block over 64 KiB fails like the connection", nullptr,
       testsupport::answerRaw("HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'b') +
                              "\r\nContent-Length: 0\r\n\r\n"),
       502, kConnectionFailed, nullptr},
      {"a malformed response fails like the connection", nullptr, testsupport::answerRaw("HTTP/9 what\r\n\r\n"), 502,
       kConnectionFailed, nullptr},
      {"header_values win over headers; a forwarded Host and framing never reach the origin",
       [](tunnel::Message& m) {
         m.Method = "PUT";
         m.Body = bytesOf("abc");
         // Lower-case names on purpose: they must be matched without regard to case, both against
         // X-A in the value lists and against the names the client sets itself.
         m.Headers = {{"x-a", "1"}, {"host", "evil.test"}, {"content-length", "999"}};
         m.HeaderValues = {{"X-A", {"2", "3"}}, {"Transfer-Encoding", {"chunked"}}, {"Host", {"evil.test"}}};
       },
       testsupport::answerWith(200, {}, ""), 200, "",
       [&](const tunnel::Message&, const seenRequest& seen) {
         EXPECT_EQ(seen.values("X-A"), (std::vector<std::string>{"2", "3"}));
         EXPECT_EQ(seen.values("Host"), std::vector<std::string>{host});
         // The length is worked out from the body, 3 bytes for "abc"; the forwarded 999 would
         // leave the origin waiting for bytes that never come.
         EXPECT_EQ(seen.values("Content-Length"), std::vector<std::string>{"3"});
         EXPECT_TRUE(seen.values("Transfer-Encoding").empty());
         EXPECT_EQ(seen.body, "abc");
       }},
      {"an empty PUT body still declares its length", [](tunnel::Message& m) { m.Method = "PUT"; },
       testsupport::answerWith(200, {}, ""), 200, "",
       [](const tunnel::Message&, const seenRequest& seen) {
         EXPECT_EQ(seen.values("Content-Length"), std::vector<std::string>{"0"});
       }},
      {"a value with CR LF never reaches the origin",
       [](tunnel::Message& m) { m.Headers = {{"x-a", "1\r\nX-Injected: yes"}}; }, nullptr, 502, kConnectionFailed,
       nullptr},
      {"a name that is not a token never reaches the origin",
       [](tunnel::Message& m) { m.HeaderValues = {{"X A", {"1"}}}; }, nullptr, 502, kConnectionFailed, nullptr},
      {"a method that is not a token cannot be built", [](tunnel::Message& m) { m.Method = "GE T"; }, nullptr, 502,
       "invalid method \"GE T\"", nullptr},
  };

  runTable(cases);
}

// Origins that send without end outside the body, trailers, transfer
// codings this client does not take off, and answers that come before the
// request is written whole.
TEST_F(BufferedRequests, OriginsThatPushOutsideTheBody) {
  const std::string up = pattern(kLimit);
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  constexpr const char* kReadFailed = "Origin response read failed";
  constexpr const char* kCoding = "Origin response transfer coding not supported";
  // Used by the rows whose origin answers early. The body is large so that the client is still
  // writing when the response arrives.
  auto upload = [&](tunnel::Message& m) {
    m.Method = "POST";
    m.Body = bytesOf(up);
  };
  // Takes the wanted text by value, since the inner lambda outlives this call, and reports only
  // the size on failure.
  auto bodyIs = [](std::string want) {
    return [want](const tunnel::Message& reply, const seenRequest&) {
      EXPECT_TRUE(textOf(reply.Body) == want) << "body of " << reply.Body.size() << " bytes";
    };
  };

  const std::vector<BufferedCase> cases = {
      {"a chunk-size line without end", nullptr, testsupport::answerEndless(chunkedHead, "1"), 502, kReadFailed,
       nullptr, false, true},
      {"chunk extensions without end", nullptr, testsupport::answerEndless(chunkedHead + "5", ";a=b"), 502,
       kReadFailed, nullptr, false, true},
      {"a trailer section without end", nullptr,
       testsupport::answerEndless(chunkedHead + "3\r\nabc\r\n0\r\n", "X-Trailer: more\r\n"), 502, kReadFailed,
       nullptr, false, true},
      {"chunk extensions within bounds are read past", nullptr,
       testsupport::answerRaw(chunkedHead + "3;name=\"" + std::string(3000, 'v') + "\"\r\nabc\r\n0\r\n\r\n"), 200, "",
       bodyIs("abc")},
      {"a trailer Set-Cookie never becomes a header", nullptr,
       testsupport::answerRaw(chunkedHead + "3\r\nabc\r\n0\r\nSet-Cookie: late=1\r\nLocation: /x\r\n\r\n"), 200, "",
       [](const tunnel::Message& reply, const seenRequest&) {
         EXPECT_EQ(textOf(reply.Body), "abc");
         // Trailers arrive after the header block and are dropped whole: neither a cookie nor a
         // redirect target may enter the reply that way.
         EXPECT_FALSE(reply.HeaderValues.contains("Set-Cookie"));
         EXPECT_FALSE(reply.HeaderValues.contains("Location"));
         EXPECT_FALSE(reply.Headers.contains("Set-Cookie"));
       }},
      {"a trailer Content-Length is read past", nullptr,
       testsupport::answerRaw(chunkedHead + "3\r\nabc\r\n0\r\nContent-Length: 99\r\n\r\n"), 200, "",
       [](const tunnel::Message& reply, const seenRequest&) {
         EXPECT_EQ(textOf(reply.Body), "abc");
         // The late length of 99 must neither be passed on nor change how the 3-byte body was
         // read.
         EXPECT_FALSE(reply.HeaderValues.contains("Content-Length"));
       }},
      {"gzip alone is not passed on as plain", nullptr,
       testsupport::answerRaw("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b\x08 not plain"), 502, kCoding,
       nullptr},
      {"gzip under chunked is not passed on as plain", nullptr,
       testsupport::answerRaw("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\n\x1f\x8b\x08\r\n0\r\n\r\n"),
       502, kCoding, nullptr},
      {"a content coding is passed on with its label", nullptr,
       testsupport::answerWith(200, {{"Content-Encoding", "gzip"}}, "\x1f\x8b\x08"), 200, "",
       [](const tunnel::Message& reply, const seenRequest&) {
         // A content coding belongs to the body and travels with its label, so the receiver can
         // undo it. A transfer coding is not passed on, which is why the two rows above are
         // refused.
         EXPECT_EQ(reply.Headers.at("Content-Encoding"), "gzip");
         EXPECT_EQ(textOf(reply.Body), "\x1f\x8b\x08");
       }},
      {"a 413 sent before the upload is read arrives", upload,
       testsupport::answerRaw("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo big!"),
       413, "", bodyIs("too big!"), true},
      {"an origin that answers while it reads does not stall", upload,
       testsupport::answerThenRead("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLimit) + "\r\n\r\n" +
                                   pattern(kLimit)),
       200, "", bodyIs(pattern(kLimit)), true},
  };
  runTable(cases);
}

// An origin that accepts and never answers holds only the requests sent to
// it: the session answers a ping at once meanwhile, each request gets its
// 502 when its own time limit runs out, and every origin connection is
// closed again.
TEST_F(BufferedRequests, AHangingOriginHoldsOnlyItsOwnRequests) {
  constexpr std::size_t kHanging = 8;
  // An empty answer that holds the connection: each request then waits for a response header until
  // its own limit ends it.
  origin.answer(testsupport::answerThenHold(""));
  // Long enough that a loaded machine still gets the ping through before
  // the requests' own limits run out.
  rig.c.cfg.limits.httpResponseHeader = 2s * testsupport::kSanitizedSlowdown;
  startSession();
  std::shared_ptr<ScriptedConn> control;
  testsupport::DescriptorSet before;
  rig.run(s, [&]() -> asio::awaitable<void> {
    control = co_await server->registerClient(registered);
    if (!control) co_return;
    // Taken after registration, so the control connection is part of the baseline and only the
    // origin connections have to disappear again.
    before = testsupport::openDescriptors();
    for (std::size_t i = 0; i < kHanging; ++i) co_await control->send(request("hang-" + std::to_string(i)));
    while (origin.contacts() < kHanging) co_await pauseFor(2ms);
    // Sent only once all eight requests have reached the origin; an earlier ping could be answered
    // before anything was hanging.
    co_await control->sendRaw("{\"type\":\"ping\"}\n");
    // A session that waited for the origin would answer the ping only
    // after every request had ended.
    std::vector<tunnel::Message> replies;
    for (;;) {
      auto m = co_await control->readMessage();
      if (!m) co_return ADD_FAILURE() << m.error().text();
      if (m->Type == "pong") break;
      // Replies that overtake the pong are kept, because the loop below counts them towards the
      // eight.
      replies.push_back(std::move(*m));
    }
    // If all eight replies were in before the pong, the ping had been waiting behind the requests.
    EXPECT_LT(replies.size(), kHanging) << "the session waited for the hanging origin";
    while (replies.size() < kHanging) {
      auto reply = co_await control->readMessage();
      if (!reply) co_return ADD_FAILURE() << reply.error().text();
      replies.push_back(std::move(*reply));
    }
    std::set<std::string> answered;
    for (const auto& reply : replies) {
      EXPECT_EQ(reply.Type, "http_response");
      EXPECT_EQ(reply.StatusCode, 502);
      EXPECT_EQ(textOf(reply.Body), kConnectionFailed);
      // Eight replies with one ID repeated would leave only seven entries in the set.
      answered.insert(reply.ID);
    }
    EXPECT_EQ(answered.size(), kHanging) << "a request was answered twice, another never";
    // Compares with the baseline above, to show that every timed-out request gave its socket back.
    EXPECT_TRUE(testsupport::descriptorsBackTo(before));
  }(), 20s);
  endSession(control);
}

// A thousand requests against an origin that takes its time: the origin
// never sees more exchanges at once than the client's bound, the session
// answers every ping meanwhile, and every request is answered, by the
// origin or with the text of a connection that could not be had.
TEST_F(BufferedRequests, AFloodAgainstASlowOriginStaysWithinItsBounds) {
  constexpr int kRequests = 1000;
  constexpr int kPingEvery = 50;
  // 128 KiB each, so a thousand of them come to 131072000 bytes, which is 125 MiB.
  const std::string body(128 * 1024, 'f');
  rig.c.cfg.limits.httpRequest = 2s * testsupport::kSanitizedSlowdown;
  origin.answer([&](async::StreamConnPtr conn) -> asio::awaitable<void> {
    // Answers after a while, unless the client gives the connection up first.
    auto clientGone = [conn]() -> asio::awaitable<void> {
      char b[256];
      // Whatever still arrives is thrown away; the loop ends when the read reports an error or the
      // end of the stream.
      while (!(co_await conn->readSome(asio::buffer(b))).ec) {
      }
    };
    // The || operator finishes with whichever side is done first and cancels the other, so an
    // abandoned connection does not occupy the origin for the full 300 ms.
    co_await (pauseFor(300ms) || clientGone());
    co_await conn->writeAll(asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
  });
  // Counted by the kernel rather than by the origin: a loaded origin
  // notices a connection the client has closed only when it gets to it.
  const std::string originAddress = origin.address();
  const auto originPort = static_cast<unsigned short>(std::stoi(originAddress.substr(originAddress.rfind(':') + 1)));
  testsupport::EstablishedPeak originConnections(originPort);
  // The first sample also tells whether the kernel can list connections. If not, the loop in the
  // thread below ends at once and the check on the peak is skipped.
  const bool countable = originConnections.sample();
  std::atomic<bool> counting{countable};
  std::thread counter([&] {
    while (counting) {
      originConnections.sample();
      std::this_thread::sleep_for(1ms);
    }
  });

  // The origin runs in this same process, so bodies kept by it would count towards the heap peak
  // measured for the client.
  origin.keepBodies(false);

  startSession();
  std::shared_ptr<ScriptedConn> control;
  // Keyed by ID, so the size counts distinct requests and a second reply to one request cannot
  // stand in for a missing one.
  std::map<std::string, std::pair<std::int64_t, std::string>> replies;
  int pingsSent = 0, pongs = 0;
  bool reading = true;
  // The order matters: reset the peak, read the baseline, then start the heap measurement, all
  // before the first request is sent.
  resetPeakResident();
  const std::size_t residentBefore = residentBytes("VmRSS:");
  testsupport::HeapPeak heap;
  // Joined before the connection it reads goes, which ends it.
  std::future<void> reader;
  rig.run(s, [&]() -> asio::awaitable<void> {
    control = co_await server->registerClient(registered);
    if (!control) co_return;
    // Reads alongside the sending loop, so replies and pongs are taken off the connection while
    // requests still go out. The callable is passed to co_spawn without being called, which lets
    // asio keep the closure alive as long as the coroutine runs.
    reader = asio::co_spawn(s, [&]() -> asio::awaitable<void> {
      while (reading) {
        auto m = co_await control->readMessage();
        if (!m) break;
        if (m->Type == "pong") ++pongs;
        if (m->Type == "http_response") replies[m->ID] = {m->StatusCode, textOf(m->Body)};
      }
    }, asio::use_future);
    for (int i = 0; i < kRequests; ++i) {
      tunnel::Message m = request("f-" + std::to_string(i));
      m.Method = "POST";
      m.Body = bytesOf(body);
      co_await control->send(m);
      // True for i = 0, 50, ... 950, which makes 20 pings spread over the flood.
      if (i % kPingEvery == 0) {
        co_await control->sendRaw("{\"type\":\"ping\"}\n");
        ++pingsSent;
      }
    }
    EXPECT_TRUE(co_await testsupport::pollUntil(60s * testsupport::kSanitizedSlowdown, [&] {
      return replies.size() == kRequests && pongs == pingsSent;
    })) << replies.size() << " replies, " << pongs << " of " << pingsSent << " pongs";
    // Looked at only between messages; a reader already waiting inside readMessage goes on until
    // that read returns.
    reading = false;
  }(), 90s * testsupport::kSanitizedSlowdown);
  const std::size_t heapGrew = heap.stop();
  counting = false;
  // Joined before the peak is read, so the sampler and this thread never use the object at the
  // same time.
  counter.join();
  const int mostOpen = originConnections.peak();
  const std::size_t residentGrew = residentBytes("VmHWM:") - residentBefore;

  int answered = 0, refused = 0;
  for (const auto& [id, r] : replies) {
    // Each reply must be one of two kinds: the origin's complete answer, or the connection-failure
    // text.
    if (r.first == 200 && r.second == "ok") {
      ++answered;
    } else {
      EXPECT_EQ(r.first, 502) << id;
      EXPECT_EQ(r.second, kConnectionFailed) << id;
      ++refused;
    }
  }
  // Guards against a client that stays within its bounds by refusing everything.
  EXPECT_GT(answered, 0);
  // A connection is closed before its exchange passes to the next request.
  // Without the bound there were hundreds.
  if (countable) {
    EXPECT_LE(mostOpen, 16) << "more origin connections at once than the bound";
  } else {
    std::cout << "flood: this kernel cannot list its connections; their number was not checked\n";
  }
  // The queue holds at most 64 MiB of bodies, the exchanges and the test's
  // own sending a few MiB more; without the bound, the thousand bodies
  // would be 125 MiB. The resident size is only shown: what the allocator
  // keeps after frees varies with the machine.
  if (testsupport::kHeapPeakMeasured) {
    // 96 MiB lies between the bounded use described above and the 125 MiB that holding every body
    // would take.
    EXPECT_LT(heapGrew, 96u << 20);
  }
  std::cout << "flood: " << answered << " answered, " << refused << " refused, heap peak grew by " << (heapGrew >> 20)
            << " MiB, resident peak by " << (residentGrew >> 20) << " MiB, " << pongs << " pongs, "
            << origin.contacts() << " origin connections, at most " << mostOpen << " at once\n";
  endSession(control);
  // Checked after endSession, since the end of the connection is what releases a waiting read. The
  // future is not valid if registration failed and the reader was never started.
  if (reader.valid()) EXPECT_EQ(reader.wait_for(10s), std::future_status::ready);
}

TEST_F(BufferedRequests, UntrustedHTTPSOriginFailsLikeTheConnection) {
  auto cert = testsupport::selfSigned({"127.0.0.1"});
  testsupport::LoopbackTLSServer https(testsupport::LoopbackTLSServer::Mode::tls, testsupport::serverContext(cert));
  // Points this tunnel at the TLS server through the registration reply, in place of the plain
  // origin set up by the fixture.
  registered.LocalURL = "https://" + https.address();
  startSession();
  std::shared_ptr<ScriptedConn> control;
  rig.run(s, [&]() -> asio::awaitable<void> {
    control = co_await server->registerClient(registered);
    if (!control) co_return;
    co_await control->send(request("r-tls"));
    auto reply = co_await replyFor(*control, "r-tls");
    if (!reply) co_return ADD_FAILURE() << reply.error().text();
    EXPECT_EQ(reply->StatusCode, 502);
    EXPECT_EQ(textOf(reply->Body), kConnectionFailed);
  }());
  auto records = https.waitRecords(1);
  // An ASSERT, because the next line indexes the first record.
  ASSERT_EQ(records.size(), 1u);
  // The handshake itself has to fail: the client gives up on the self-signed certificate before
  // any request is sent over the connection.
  EXPECT_FALSE(records[0].handshakeOK);
  endSession(control);
}

TEST_F(BufferedRequests, OutsideAnHTTPTunnelARequestIsOnlyLogged) {
  // Both sides change, the client's settings and the server's reply, so that the session really is
  // a TCP one.
  rig.c.cfg.protocol = "tcp";
  registered.Protocol = "tcp";
  startSession();
  std::shared_ptr<ScriptedConn> control;
  rig.run(s, [&]() -> asio::awaitable<void> {
    control = co_await server->registerClient(registered);
    if (!control) co_return;
    co_await control->send(request("r-tcp"));
    EXPECT_TRUE(rig.waitForLine("[client] Received HTTP request but not in HTTP mode"));
    // Served in order: the pong comes first only if no reply was sent.
    tunnel::Message ping;
    ping.Type = "ping";
    co_await control->send(ping);
    // Read directly and not through replyFor, which would skip the pong and any unexpected message
    // this check is looking for.
    auto next = co_await control->readMessage();
    EXPECT_TRUE(next && next->Type == "pong") << (next ? next->Type : next.error().text());
  }());
  EXPECT_EQ(origin.contacts(), 0u);
  endSession(control);
}

// A request outlives its control session; its reply goes out on the session
// the client holds when the answer is ready.
TEST_F(BufferedRequests, AReplyAfterAReconnectGoesOnTheNewControlConnection) {
  std::promise<void> release;
  // A shared future can be copied into the answer lambda and from there into each coroutine it
  // starts; a plain future can only be moved.
  auto released = release.get_future().share();
  origin.answer([released](async::StreamConnPtr conn) -> asio::awaitable<void> {
    while (released.wait_for(0s) != std::future_status::ready) co_await pauseFor(5ms);
    co_await conn->writeAll(asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nlater")));
  });
  startSession();
  std::shared_ptr<ScriptedConn> first;
  rig.run(s, [&]() -> asio::awaitable<void> {
    first = co_await server->registerClient(registered);
    if (!first) co_return;
    // The run ends only after the origin has recorded this request, so the request is certainly
    // under way when the first session is closed.
    co_await first->send(request("r-slow"));
    while (origin.seen().empty()) co_await pauseFor(5ms);
  }());
  endSession(first);
  // Remembered so that the second part can tell when the client has put another session in its
  // place.
  const auto firstSession = rig.c.session.load();

  startSession();
  std::shared_ptr<ScriptedConn> second;
  rig.run(s, [&]() -> asio::awaitable<void> {
    second = co_await server->registerClient(registered);
    if (!second) co_return;
    // The answer must find the new session in place, not the old one.
    while (rig.c.session.load() == firstSession) co_await pauseFor(2ms);
    // Released only now: an answer let go earlier could be ready while the client had no new
    // session to send it on.
    release.set_value();
    // Waits on the second connection for the ID that was sent on the first.
    auto reply = co_await replyFor(*second, "r-slow");
    if (!reply) co_return ADD_FAILURE() << reply.error().text();
    EXPECT_EQ(reply->StatusCode, 200);
    EXPECT_EQ(textOf(reply->Body), "later");
  }());
  endSession(second);
}

}  // namespace
