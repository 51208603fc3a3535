/*
 * Turns captured entries into JSON objects, and the JSON text of a replay into a tunnel message.
 * The detail starts from the summary, so a field added to the summary appears in both. Parsing
 * stops at the first member of the wrong kind and returns an error naming it, so a caller never
 * gets a half-filled request.
 */
#include "monitor/inspect_json.hpp"

#include "tunnel/base64.hpp"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace velmora {

namespace json = boost::json;

namespace {

// A list of pairs rather than an object: order is kept, and a name sent twice, as Set-Cookie often
// is, keeps both values.
json::array headersJSON(const capturedHeaders& h) {
  json::array out;
  out.reserve(h.size());
  for (const auto& [name, value] : h) out.push_back(json::array{json::string(name), json::string(value)});
  return out;
}

json::object bodyJSON(const capturedBody& b) {
  json::object o;
  o["size"] = b.size;
  o["cut"] = b.cut();
  // With no bytes kept this is an empty text, while `size` still gives the recorded length.
  o["base64"] = b.kept ? tunnel::Base64Encode(*b.kept) : std::string();
  return o;
}

}  // namespace

json::object entrySummary(const captureEntry& e) {
  json::object o;
  o["id"] = e.id;
  o["kind"] = captureKindName(e.kind);
  o["open"] = e.open;
  o["started_ms"] = e.startedUnixMs;
  o["connected_us"] = e.connectedUs;
  o["answered_us"] = e.answeredUs;
  o["ended_us"] = e.endedUs;
  o["ref"] = e.ref;
  o["peer"] = e.peer;
  o["note"] = e.note;
  o["replay_of"] = e.replayOf;
  o["method"] = e.method;
  o["path"] = e.path;
  o["status"] = e.status;
  o["upgrade"] = e.upgrade;
  o["error"] = e.error;
  o["ended"] = e.ended;
  o["request_size"] = e.requestBody.size;
  o["response_size"] = e.responseBody.size;
  // The shared counters count only while the entry is open; afterwards the totals stored in the
  // entry are used.
  const bool live = e.live && e.open;
  // The event stream reads both counts back with as_uint64, so they have to stay unsigned.
  o["bytes_up"] = live ? e.live->up.load(std::memory_order_relaxed) : e.bytesUp;
  o["bytes_down"] = live ? e.live->down.load(std::memory_order_relaxed) : e.bytesDown;
  return o;
}

json::object entryDetail(const captureEntry& e) {
  json::object o = entrySummary(e);
  o["request_headers"] = headersJSON(e.requestHeaders);
  o["response_headers"] = headersJSON(e.responseHeaders);
  o["request_body"] = bodyJSON(e.requestBody);
  o["response_body"] = bodyJSON(e.responseBody);
  return o;
}

async::Result<replayRequest> parseReplayRequest(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return async::Error("the replay request is not a JSON object");
  const json::object& o = v.as_object();
  replayRequest r;
  // The JSON parser stores a number as int64 when it fits, so 12 takes the second branch; the
  // first is for values above the int64 range. Negative numbers, fractions and texts are refused,
  // and a missing member leaves 0.
  if (const auto* of = o.if_contains("replay_of")) {
    if (of->is_uint64()) {
      r.replayOf = of->as_uint64();
    } else if (of->is_int64() && of->as_int64() >= 0) {
      r.replayOf = static_cast<std::uint64_t>(of->as_int64());
    } else {
      return async::Error("replay_of: want an entry ID");
    }
  }
  if (const auto* m = o.if_contains("method")) {
    if (!m->is_string()) return async::Error("method: want a text");
    r.msg.Method = std::string(m->as_string());
  }
  const auto* path = o.if_contains("path");
  // The one required member: a missing path and one of the wrong kind get the same error.
  if (!path || !path->is_string()) return async::Error("path: want a text");
  r.msg.Path = std::string(path->as_string());
  if (const auto* h = o.if_contains("headers")) {
    if (!h->is_array()) return async::Error("headers: want a list of [name, value] pairs");
    for (const auto& pair : h->as_array()) {
      const auto* a = pair.if_array();
      // The size is checked before the elements are touched, so a short pair is refused and not
      // read past its end.
      if (!a || a->size() != 2 || !(*a)[0].is_string() || !(*a)[1].is_string()) {
        return async::Error("headers: want a list of [name, value] pairs");
      }
      // Pairs with the same name collect under one key: [["Accept","a"],["Accept","b"]] gives
      // Accept two values in that order.
      r.msg.HeaderValues[std::string((*a)[0].as_string())].emplace_back((*a)[1].as_string());
    }
  }
  if (const auto* b = o.if_contains("body")) {
    if (!b->is_string()) return async::Error("body: want base64 text");
    // Decodes straight into the message body; a set `err` means the text was not accepted.
    if (auto err = tunnel::Base64DecodeInto(std::string_view(b->as_string()), r.msg.Body)) {
      return async::Error("body: " + err.text());
    }
  }
  // Fixed here and not taken from the input, where unknown members are ignored.
  r.msg.Type = "http_request";
  r.msg.ID = "replay";
  return r;
}

}  // namespace velmora
