/*
 * Answers one inspector request per connection. The Host field is checked first, then path and
 * method choose between a page file, JSON made from the capture store, a replay and the event
 * stream. Ordinary answers are built as a siteAnswer and sent by writeAnswer, which adds the
 * common headers; the event stream writes its own head and runs until a write fails or `stopped`
 * is set. A replay takes over the parser to read the body, runs the request on the connection
 * executor and answers with the entry it produced.
 */
#include "monitor/inspect_site.hpp"

#include "async/tuple_token.hpp"
#include "core/text.hpp"
#include "http/http_requests.hpp"
#include "inspect/capture_store.hpp"
#include "monitor/inspect_json.hpp"
#include "monitor/inspect_page.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
#include <map>
#include <utility>

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

namespace {

using async::kTok;

// Has no slash at its end; owns and the file lookup in serve both count on that.
constexpr std::string_view kPrefix = "/inspect";
constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";
// The page runs its own script and styles and nothing else; captured
// bodies are shown as text or as images from data the page holds.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// Between two keep-alive comments of an idle event stream.
constexpr int kPollsPerKeepAlive = 150;
// With a pause of 100 ms between polls, byte counts are looked at about once a second, and the
// keep-alive above comes about every 15 seconds.
constexpr int kPollsPerLiveCount = 10;

// `contentType` and `allow` are views, so their text must outlive the write; literals, constants
// and the compiled-in page table do. `page` turns on the headers that only the page's own files
// need.
struct siteAnswer {
  http::status status = http::status::ok;
  std::string body;
  std::string_view contentType = kText;
  bool page = false;
  std::string location;
  std::string_view allow;
};

siteAnswer answerOf(http::status status, std::string body, std::string_view contentType) {
  siteAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.contentType = contentType;
  return a;
}

siteAnswer textAnswer(http::status status, std::string text) { return answerOf(status, std::move(text) + "\n", kText); }

siteAnswer jsonAnswer(const json::object& o) { return answerOf(http::status::ok, json::serialize(o), kJSON); }

asio::awaitable<bool> writeAnswer(beast::tcp_stream& stream, siteAnswer a, bool head,
                                  std::chrono::milliseconds limit) {
  http::response<http::string_body> res{a.status, 11};
  res.set(http::field::content_type, a.contentType);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  if (a.page) {
    res.set("Content-Security-Policy", kPagePolicy);
    res.set("X-Frame-Options", "DENY");
  }
  if (!a.location.empty()) res.set(http::field::location, a.location);
  if (!a.allow.empty()) res.set(http::field::allow, a.allow);
  // One answer per connection: the client is told that it closes.
  res.keep_alive(false);
  res.body() = std::move(a.body);
  // Has to come before the body is cleared: it sets Content-Length from the body, so HEAD reports
  // the length GET would send.
  res.prepare_payload();
  if (head) res.body().clear();
  // The limit covers this write alone and replaces whatever deadline the stream had.
  stream.expires_after(limit);
  auto [ec, n] = co_await http::async_write(stream, res, kTok);
  (void)n;
  co_return !ec;
}

std::optional<std::uint64_t> entryIDOf(std::string_view text) {
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text must be a number: "12" gives 12, while "12a", "-1", an empty text and a value
  // beyond 64 bits give nothing.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

bool sameFold(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

// The media type of a Content-Type field, without its parameters.
std::string mediaType(std::string_view field) {
  // Without a ';' find returns npos, which min brings down to the field's length.
  // "Application/JSON; charset=utf-8" becomes "application/json".
  return asciiLower(trimSpace(field.substr(0, std::min(field.find(';'), field.size()))));
}

// Why a replay is refused as a request from another site; empty when it is
// not.
std::string crossSiteRefusal(const http::request<http::empty_body>& req) {
  if (mediaType(req[http::field::content_type]) != kJSON) return "a replay wants Content-Type: application/json";
  const std::string_view origin = req[http::field::origin];
  if (!origin.empty() && !sameFold(origin, "http://" + std::string(req[http::field::host]))) {
    return "a replay is taken only from the inspector's own page";
  }
  const std::string_view site = req["Sec-Fetch-Site"];
  // Browsers send "none" when the user started the request and no site did.
  if (!site.empty() && !sameFold(site, "same-origin") && !sameFold(site, "none")) {
    return "a replay is taken only from the inspector's own page";
  }
  return {};
}

}  // namespace

// Splits the field into name and port, then compares the port and last the name. "[::1]:9090"
// gives "::1" and 9090.
bool inspectHostAllowed(std::string_view field, std::string_view host, std::uint16_t port) {
  std::string_view name = field;
  std::string_view portText;
  bool bracketed = false;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    // Taken before `name` is narrowed, because the closing bracket's position refers to the whole
    // field.
    portText = name.substr(close + 1);
    name = name.substr(1, close - 1);
    bracketed = true;
    // After the bracket only a port may follow, so "[::1]x" is refused.
    if (!portText.empty() && !portText.starts_with(':')) return false;
    if (!portText.empty()) portText.remove_prefix(1);
  } else if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    portText = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  // A field without a port means port 80, as HTTP defines it; plain "localhost" therefore matches
  // only an endpoint on 80.
  std::uint16_t named = 80;
  if (!portText.empty()) {
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), named);
    // Refuses trailing characters as well as numbers such as 70000 that do not fit 16 bits.
    if (ec != std::errc() || end != portText.data() + portText.size()) return false;
  }
  if (named != port || name.empty()) return false;
  // An address names this machine's socket by itself; a name other than
  // these could be anyone's, pointed at loopback by its owner's DNS.
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(std::string(name), ec);
  // IPv6 counts only with brackets and IPv4 only without. "::1:9090" splits at its last colon into
  // "::1" and 9090, and is refused here for lack of brackets.
  if (!ec) return addr.is_v6() == bracketed;
  if (bracketed) return false;
  // With no configured host, "localhost" is the only name left.
  return sameFold(name, "localhost") || (!host.empty() && sameFold(name, host));
}

inspectorSite::inspectorSite(client& c, std::string host, std::uint16_t port, std::chrono::milliseconds exchangeTime)
    : c_(c), host_(std::move(host)), port_(port), exchangeTime_(exchangeTime) {}

bool inspectorSite::owns(std::string_view path) {
  // "/inspect" and "/inspect/x" belong here, "/inspector" does not. The equality test goes first,
  // so a path that reaches the index is longer than the prefix.
  return path == kPrefix || (path.starts_with(kPrefix) && path[kPrefix.size()] == '/');
}

// Call it only for a path that owns accepts: the file lookup cuts the prefix off without checking
// it. `stopped` is read again and again during an event stream and must outlive the call.
asio::awaitable<bool> inspectorSite::serve(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                           http::request_parser<http::empty_body>& parser, const bool& stopped) {
  // `req`, `target` and `path` look into the parser, which replay moves from, so nothing here may
  // use them after that call.
  const auto& req = parser.get();
  const std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const bool head = req.method() == http::verb::head;
  // HEAD takes the same path as GET; writeAnswer drops the body at the end.
  const bool get = req.method() == http::verb::get || head;

  // Ahead of all routing, so a foreign Host learns nothing about which paths exist.
  if (!inspectHostAllowed(req[http::field::host], host_, port_)) {
    co_return co_await writeAnswer(
        stream, textAnswer(http::status::forbidden, "the inspector answers only to its own address"), head,
        exchangeTime_);
  }
  // Has to precede the GET check below, which would turn its POST away.
  if (path == "/inspect/api/replay") {
    if (req.method() != http::verb::post) {
      siteAnswer a = textAnswer(http::status::method_not_allowed, "method not allowed");
      a.allow = "POST";
      co_return co_await writeAnswer(stream, std::move(a), head, exchangeTime_);
    }
    co_return co_await replay(stream, buf, parser);
  }
  if (!get) {
    siteAnswer a = textAnswer(http::status::method_not_allowed, "method not allowed");
    a.allow = "GET, HEAD";
    co_return co_await writeAnswer(stream, std::move(a), false, exchangeTime_);
  }
  if (path == "/inspect/api/events") {
    co_await events(stream, stopped);
    // An event stream has no proper end, so it never counts as a whole answer.
    co_return false;
  }

  // The default that stands unless a branch replaces it: an unknown or malformed entry ID and a
  // missing file all end as 404.
  siteAnswer a = textAnswer(http::status::not_found, "not found");
  if (path == kPrefix) {
    a = textAnswer(http::status::permanent_redirect, "see /inspect/");
    a.location = "/inspect/";
  } else if (path == "/inspect/api/entries") {
    json::array list;
    for (const auto& e : c_.inspector->since(0).entries) list.push_back(entrySummary(*e));
    json::object o;
    o["seq"] = c_.inspector->seq();
    o["entries"] = std::move(list);
    a = jsonAnswer(o);
  } else if (path.starts_with("/inspect/api/entries/")) {
    const auto id = entryIDOf(path.substr(std::string_view("/inspect/api/entries/").size()));
    if (auto e = id ? c_.inspector->find(*id) : nullptr) a = jsonAnswer(entryDetail(*e));
  } else {
    // "/inspect/app.js" looks up "app.js". The name is matched against the compiled-in table and
    // never reaches the file system.
    const std::string_view name = path == "/inspect/" ? "index.html" : path.substr(kPrefix.size() + 1);
    if (const auto* f = findInspectPageFile(name)) {
      a = answerOf(http::status::ok, std::string(f->bytes), f->contentType);
      a.page = true;
    }
  }
  co_return co_await writeAnswer(stream, std::move(a), head, exchangeTime_);
}

asio::awaitable<bool> inspectorSite::replay(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                            http::request_parser<http::empty_body>& parser) {
  // Checked on the head alone, before any of the body is read.
  if (auto why = crossSiteRefusal(parser.get()); !why.empty()) {
    co_return co_await writeAnswer(stream, textAnswer(http::status::forbidden, why), false, exchangeTime_);
  }
  // Carries the parsed head over to a parser that stores a body, which works only while no body
  // has been read. `parser` is spent afterwards.
  http::request_parser<http::string_body> withBody(std::move(parser));
  // Set before reading, so that it takes effect. A body of 10 MiB becomes about 13.3 MiB of
  // base64, which leaves some 1.6 MiB for the headers and the rest of the JSON.
  withBody.body_limit(kReplayRequestLimit);
  stream.expires_after(exchangeTime_);
  // `buf` may already hold the start of the body, read along with the head, so the same buffer has
  // to be used.
  auto [readErr, n] = co_await http::async_read(stream, buf, withBody, kTok);
  (void)n;
  if (readErr == http::error::body_limit) {
    co_return co_await writeAnswer(stream, textAnswer(http::status::payload_too_large, "replay request too large"),
                                   false, exchangeTime_);
  }
  // After any other read error, such as a timeout or a lost client, no answer is tried.
  if (readErr) co_return false;
  auto request = parseReplayRequest(withBody.get().body());
  if (!request) {
    co_return co_await writeAnswer(stream, textAnswer(http::status::bad_request, request.error().text()), false,
                                   exchangeTime_);
  }
  if (currentRegistration(c_)->protocol != "http") {
    co_return co_await writeAnswer(stream, textAnswer(http::status::conflict, "replay needs an HTTP tunnel"), false,
                                   exchangeTime_);
  }
  // The exchange runs where buffered requests run, under their bounds and
  // time limits; this loop only waits for its entry.
  stream.expires_never();
  // The request runs on the connection executor, and this coroutine resumes on its own, so the
  // stream is not touched from the other one. The write that follows sets a new deadline.
  const std::uint64_t id = co_await asio::co_spawn(
      connectionExecutor(c_), replayHTTPRequest(c_, std::move(request->msg), request->replayOf), asio::use_awaitable);
  auto e = c_.inspector->find(id);
  // Newer entries may have pushed this one out before the lookup.
  if (!e) {
    co_return co_await writeAnswer(stream, textAnswer(http::status::gone, "the replay left the ring at once"), false,
                                   exchangeTime_);
  }
  co_return co_await writeAnswer(stream, jsonAnswer(entryDetail(*e)), false, exchangeTime_);
}

asio::awaitable<void> inspectorSite::events(beast::tcp_stream& stream, const bool& stopped) {
  // Written by hand because the length is unknown: there is no Content-Length, and closing the
  // connection ends the stream.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  // Takes the text by reference, so each call must be awaited in the same expression; a temporary
  // text then lives until the write is done.
  auto send = [&](const std::string& text) -> asio::awaitable<bool> {
    // A reader that stops reading is dropped after the usual limit.
    stream.expires_after(exchangeTime_);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), kTok);
    (void)n;
    co_return !ec;
  };
  if (!co_await send(head)) co_return;

  captureStore& store = *c_.inspector;
  // Starting from 0 makes the first query return everything the store holds; later ones return
  // only what changed after `seen`.
  std::uint64_t seen = 0;
  bool first = true;
  // Open entries sent so far, with the byte counts they were sent with.
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> live;
  asio::steady_timer pause(stream.get_executor());
  for (int poll = 0; !stopped; ++poll) {
    json::array changed;
    // Stays 0 in a message that carries byte counts only, because the store was not asked for
    // changes in that round.
    std::uint64_t oldest = 0;
    if (first || store.seq() != seen) {
      auto ch = store.since(seen);
      seen = ch.seq;
      oldest = ch.oldest;
      for (const auto& e : ch.entries) {
        auto summary = entrySummary(*e);
        if (e->open && e->live) {
          // Remembers the counts just sent, so the check below reports the entry only when they
          // move.
          live[e->id] = {summary["bytes_up"].as_uint64(), summary["bytes_down"].as_uint64()};
        } else {
          // A closed entry's summary holds its final counts, so there is nothing left to watch.
          live.erase(e->id);
        }
        changed.push_back(std::move(summary));
      }
      // Forgets entries the store has dropped: with `oldest` at 40, entry 39 goes and 40 stays.
      std::erase_if(live, [&](const auto& kv) { return kv.first < oldest; });
    }
    if (poll % kPollsPerLiveCount == 0) {
      // Open connections grow without a change to their entry.
      for (auto& [id, counts] : live) {
        const auto e = store.find(id);
        // An entry can vanish between two changes; it is skipped here, and the clean-up above
        // removes it later.
        if (!e || !e->live) continue;
        const std::pair now{e->live->up.load(std::memory_order_relaxed), e->live->down.load(std::memory_order_relaxed)};
        if (now == counts) continue;
        counts = now;
        // The summary loads the counters again and may be slightly ahead of `now`. The next check
        // then sends the entry once more, so no growth is lost.
        changed.push_back(entrySummary(*e));
      }
    }
    // The first message goes out even with no entries, so the reader gets a full state to start
    // from.
    if (first || !changed.empty()) {
      json::object o;
      o["full"] = first;
      o["seq"] = seen;
      o["oldest"] = oldest;
      o["entries"] = std::move(changed);
      // The empty line ends the event. Serialized JSON has its line breaks escaped, so it fits on
      // the single data line.
      if (!co_await send("event: entries\ndata: " + json::serialize(o) + "\n\n")) co_return;
      first = false;
    } else if (poll % kPollsPerKeepAlive == kPollsPerKeepAlive - 1) {
      if (!co_await send(": keep-alive\n\n")) co_return;
    }
    pause.expires_after(kEventPoll);
    // The wait's result is ignored: if it is cut short, the loop just reads `stopped` again
    // sooner.
    co_await pause.async_wait(kTok);
  }
}

}  // namespace velmora
