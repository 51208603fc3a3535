/*
 * Follows forwarded exchanges from start to end and writes what is learned into the capture store.
 * A recorder adds an open entry when it is made, keeps the returned ID, and reports later steps as
 * updates, each changing a copy of the entry. Streams and TCP pairs can also have their connection
 * wrapped, so that a shared tapRecord gathers byte counts and, for streams, a sample of each
 * direction that is parsed for heads and bodies. For streams and connections the first ending
 * wins, and the destructor supplies one if none was given.
 */
#include "inspect/capture_recorders.hpp"

#include "inspect/sampled_http.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace velmora {

namespace {

using steadyClock = std::chrono::steady_clock;

std::int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Measured on the steady clock, so setting the wall clock during an exchange cannot distort a step
// or turn it negative.
std::int64_t microsSince(steadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(steadyClock::now() - start).count();
}

// The view borrows the vector's bytes: it must not be used once the body is changed, moved from or
// destroyed.
std::string_view bodyBytes(const std::vector<std::uint8_t>& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// Names match without regard to ASCII case, as HTTP field names do. The first match wins; the
// pointer leads into `h` and is good only while `h` is unchanged. Null means no such field.
const std::string* headerValue(const capturedHeaders& h, std::string_view name) {
  for (const auto& [n, v] : h) {
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                     // The casts matter: tolower is undefined for negative values other than EOF,
                     // and a plain char above 127 can be negative.
                     return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                   }))
      return &v;
  }
  return nullptr;
}

// Counts the blank line in: a terminator at offset 196 gives 200. Without a terminator the whole
// sample counts as head.
std::size_t headLength(std::string_view sample) {
  const auto end = sample.find("\r\n\r\n");
  return end == std::string_view::npos ? sample.size() : end + 4;
}

// The body of a sampled message as the entry keeps it: decoded when the
// sample got that far, with the length it had in full where that is known.
// After an upgrade, the bytes that followed the head.
capturedBody sampledBody(const sampledMessage& m, std::string_view sample, std::uint64_t total, std::size_t limit) {
  // The min keeps the unsigned subtraction from wrapping: a total of 5000 with a head of 200 gives
  // 4800, and a total below the head length gives 0.
  const std::uint64_t afterHead = total - std::min<std::uint64_t>(total, headLength(sample));
  // The size comes from the connection's count, as the sample may hold less: 4096 bytes kept of
  // 90000 after the head give a size of 90000, and cut() is true.
  if (!m.after.empty() || (m.body.empty() && m.status == 101)) {
    auto b = capturedBody::copyOf(m.after, limit);
    b.size = afterHead;
    return b;
  }
  auto b = capturedBody::copyOf(m.body, limit);
  // copyOf has already set the decoded length. The raw count used below can include chunk framing,
  // so it must not replace it.
  if (m.bodyComplete) return b;
  // Stays 0 when the field is absent or does not parse, and then has no say in the maximum below.
  std::uint64_t declared = 0;
  if (const auto* len = headerValue(m.headers, "Content-Length")) {
    std::from_chars(len->data(), len->data() + len->size(), declared);
  }
  // With 60000 bytes decoded, 1000000 declared and 300000 seen after the head, the size becomes
  // 1000000.
  b.size = std::max<std::uint64_t>({b.size, declared, afterHead});
  return b;
}

}  // namespace

capturedHeaders messageHeaders(const tunnel::Message& msg) {
  capturedHeaders out;
  for (const auto& [name, values] : msg.HeaderValues) {
    for (const auto& v : values) out.emplace_back(name, v);
  }
  for (const auto& [name, value] : msg.Headers) {
    // Only the presence of the name counts: a name that HeaderValues lists with no values adds
    // nothing, and its value in Headers is left out too.
    if (!msg.HeaderValues.contains(name)) out.emplace_back(name, value);
  }
  return out;
}

// --- buffered requests -----------------------------------------------------

requestCapture::requestCapture(captureStorePtr store, const tunnel::Message& msg, captureKind kind,
                               std::uint64_t replayOf)
    : store_(std::move(store)) {
  if (!store_) return;
  start_ = steadyClock::now();
  captureEntry e;
  e.kind = kind;
  e.startedUnixMs = unixMillisNow();
  e.ref = msg.ID;
  e.replayOf = replayOf;
  e.method = msg.Method.empty() ? "GET" : msg.Method;
  e.path = msg.Path;
  e.requestHeaders = messageHeaders(msg);
  // A copy, because `msg` is const and stays the caller's.
  e.requestBody = capturedBody::copyOf(bodyBytes(msg.Body), store_->bounds().body);
  id_ = store_->add(std::move(e));
}

std::int64_t requestCapture::sinceStart() const { return microsSince(start_); }

void requestCapture::connected() {
  if (!store_) return;
  // The time is taken while the lambda is built, before update waits for the store's lock, so
  // contention does not lengthen the step.
  store_->update(id_, [t = sinceStart()](captureEntry& e) { e.connectedUs = t; });
}

void requestCapture::answered() {
  if (!store_) return;
  store_->update(id_, [t = sinceStart()](captureEntry& e) { e.answeredUs = t; });
}

// Callers must not rely on reply.Body afterwards: it is moved from when it fits the limit, but
// left as it was when it is longer or when the entry has already left the store.
void requestCapture::replied(tunnel::Message& reply, bool error, std::string notSent) {
  if (!store_) return;
  const std::size_t limit = store_->bounds().body;
  store_->update(id_, [&, t = sinceStart()](captureEntry& e) {
    e.open = false;
    e.endedUs = t;
    e.status = static_cast<int>(reply.StatusCode);
    e.responseHeaders = messageHeaders(reply);
    // Has to come before take, which may empty reply.Body.
    if (error) e.error.assign(bodyBytes(reply.Body));
    e.responseBody = capturedBody::take(std::move(reply.Body), limit);
    e.ended = notSent.empty() ? "replied" : std::move(notSent);
  });
}

// Touches no response field, so an exchange that got no reply keeps status 0 and only `ended`
// tells why.
void requestCapture::abandoned(std::string why) {
  if (!store_) return;
  store_->update(id_, [&, t = sinceStart()](captureEntry& e) {
    e.open = false;
    e.endedUs = t;
    e.ended = std::move(why);
  });
}

// --- HTTP streams ----------------------------------------------------------

struct streamCapture::state {
  captureStorePtr store;
  std::uint64_t id = 0;
  steadyClock::time_point start;
  std::shared_ptr<tapRecord> rec;
  // Each head is entered once; the flags also spare later samples the search for the blank line.
  bool requestSeen = false;
  bool responseSeen = false;
  bool finished = false;
  std::string failure;

  // Enters each head once it is whole, so a stream that stays open (a
  // WebSocket, an event stream) shows what it is at once.
  void onSample() {
    // `written` is what went to the origin, so it holds the request; `read` holds the response.
    if (!requestSeen && rec->written.find("\r\n\r\n") != std::string::npos) {
      requestSeen = true;
      const auto m = parseSampledRequest(rec->written, false);
      store->update(id, [&](captureEntry& e) {
        e.method = m.method;
        e.path = m.target;
        e.requestHeaders = m.headers;
      });
    }
    if (!responseSeen && rec->read.find("\r\n\r\n") != std::string::npos) {
      responseSeen = true;
      const auto m = parseSampledResponse(rec->read, false, false);
      store->update(id, [&, t = microsSince(start)](captureEntry& e) {
        e.answeredUs = t;
        e.status = m.status;
        e.responseHeaders = m.headers;
        e.upgrade = upgradeOf(m);
      });
    }
  }
};

streamCapture::streamCapture(const captureStorePtr& store, std::string_view streamID) {
  if (!store) return;
  state_ = std::make_shared<state>();
  state_->store = store;
  state_->start = steadyClock::now();
  captureEntry e;
  e.kind = captureKind::stream;
  e.startedUnixMs = unixMillisNow();
  e.ref = streamID;
  state_->id = state_->store->add(std::move(e));
}

// Covers a task that left without calling finish; the entry would otherwise stay marked as open.
streamCapture::~streamCapture() {
  if (state_ && !state_->finished) finish(false);
}

async::StreamConnPtr streamCapture::tap(async::StreamConnPtr origin) {
  if (!state_) return origin;
  auto& st = *state_;
  st.rec = std::make_shared<tapRecord>(st.store->bounds().streamSample);
  // The record lives with the connection; the state it calls back into
  // goes with whichever of the two ends last.
  st.rec->onSample = [weak = std::weak_ptr<state>(state_)] {
    // The state owns the record and the record owns this callback, so a strong pointer here would
    // form a cycle and neither would be freed. Once both heads are entered, further samples cost
    // only these tests.
    if (auto s = weak.lock(); s && !(s->requestSeen && s->responseSeen)) s->onSample();
  };
  // The entry shares the counter object with the tap, so readers see the counts grow without a new
  // snapshot for each transfer.
  auto live = st.rec->live;
  st.store->update(st.id, [&](captureEntry& e) { e.live = live; });
  return tapConnection(std::move(origin), st.rec);
}

void streamCapture::connected() {
  if (!state_) return;
  state_->store->update(state_->id, [t = microsSince(state_->start)](captureEntry& e) { e.connectedUs = t; });
}

// Only remembers the text. finish writes it to the entry, so this has to be called first.
void streamCapture::failed(std::string text) {
  if (state_) state_->failure = std::move(text);
}

// Reasons have a rank: a failure text, then cancellation, then what the tap saw, with "closed" as
// the last resort. The flag is set before the update, so the destructor does not end the entry a
// second time.
void streamCapture::finish(bool cancelled) {
  if (!state_ || state_->finished) return;
  auto& st = *state_;
  st.finished = true;
  const std::size_t limit = st.store->bounds().streamSample;
  st.store->update(st.id, [&, t = microsSince(st.start)](captureEntry& e) {
    e.open = false;
    e.endedUs = t;
    e.live.reset();
    if (!st.failure.empty()) {
      e.error = st.failure;
      e.ended = "failed";
    } else if (cancelled) {
      e.ended = "cancelled";
    }
    if (!st.rec) {
      if (e.ended.empty()) e.ended = "closed";
      return;
    }
    const tapRecord& r = *st.rec;
    e.bytesDown = r.live->down.load(std::memory_order_relaxed);
    e.bytesUp = r.live->up.load(std::memory_order_relaxed);
    // Parsed again because the samples may have grown since onSample and can now hold body bytes.
    // The comparison tells whether the sample is whole: 3000 sampled of 3000 counted is, 65536 of
    // 90000 is not.
    const auto req = parseSampledRequest(r.written, r.written.size() == e.bytesDown);
    // With an incomplete head the entry keeps the fields it had.
    if (req.headComplete) {
      e.method = req.method;
      e.path = req.target;
      e.requestHeaders = req.headers;
      e.requestBody = sampledBody(req, r.written, e.bytesDown, limit);
    }
    // An answer to HEAD may declare a Content-Length yet carries no body, so the response parser
    // has to know.
    const bool head = req.method == "HEAD";
    const auto res = parseSampledResponse(r.read, r.read.size() == e.bytesUp, head);
    if (res.headComplete) {
      e.status = res.status;
      e.responseHeaders = res.headers;
      e.upgrade = upgradeOf(res);
      e.responseBody = sampledBody(res, r.read, e.bytesUp, limit);
    }
    // A failure or cancellation noted above outranks the tap's view of which side ended.
    if (!e.ended.empty()) return;
    switch (r.ended) {
      case tapRecord::end::localEnded:
        e.ended = "the origin closed";
        break;
      case tapRecord::end::serverEnded:
        e.ended = "the server closed";
        break;
      case tapRecord::end::failed:
        e.ended = "failed";
        e.error = r.failure;
        break;
      case tapRecord::end::none:
        e.ended = "closed";
        break;
    }
  });
}

void streamCapture::refused(const captureStorePtr& store, std::string_view streamID, std::string_view text) {
  if (!store) return;
  captureEntry e;
  e.kind = captureKind::stream;
  e.open = false;
  e.startedUnixMs = unixMillisNow();
  // Zero rather than the default -1, which would mean that the end was never reached.
  e.endedUs = 0;
  e.ref = streamID;
  e.error = text;
  e.ended = "refused";
  store->add(std::move(e));
}

// --- TCP pairs and UDP sessions --------------------------------------------

struct connectionCapture::state {
  captureStorePtr store;
  std::uint64_t id = 0;
  steadyClock::time_point start;
  std::shared_ptr<liveBytes> live;
  std::shared_ptr<tapRecord> tap;
  bool finished = false;

  // The first ending wins: after fail, the finish made by the destructor changes nothing.
  void end(std::string how, std::string error) {
    if (finished) return;
    finished = true;
    store->update(id, [&, t = microsSince(start)](captureEntry& e) {
      e.open = false;
      e.endedUs = t;
      // Reads the recorder's own pointer, so the totals are fixed in the entry before it lets go
      // of the shared counters.
      e.bytesUp = live->up.load(std::memory_order_relaxed);
      e.bytesDown = live->down.load(std::memory_order_relaxed);
      e.live.reset();
      e.ended = std::move(how);
      e.error = std::move(error);
    });
  }
};

connectionCapture::connectionCapture(const captureStorePtr& store, captureKind kind, std::string_view ref,
                                     std::string_view peer, std::string_view note) {
  if (!store) return;
  state_ = std::make_unique<state>();
  state_->store = store;
  state_->start = steadyClock::now();
  // Made even without a tap, so counters() has something to hand out and end() can read totals in
  // any case.
  state_->live = std::make_shared<liveBytes>();
  captureEntry e;
  e.kind = kind;
  e.startedUnixMs = unixMillisNow();
  e.ref = ref;
  e.peer = peer;
  e.note = note;
  e.live = state_->live;
  state_->id = store->add(std::move(e));
}

// Defaulted here and not in the header, because unique_ptr needs the complete `state` to destroy
// it.
connectionCapture::connectionCapture() = default;
connectionCapture::connectionCapture(connectionCapture&&) noexcept = default;
connectionCapture& connectionCapture::operator=(connectionCapture&&) noexcept = default;

connectionCapture::~connectionCapture() {
  // A moved-from recorder has no state, so the entry is ended only by the recorder that now holds
  // it.
  if (state_) finish();
}

// The pointer is borrowed from the recorder, and tap puts other counters in place, so one fetched
// before tap must not be used after it.
liveBytes* connectionCapture::counters() const { return state_ ? state_->live.get() : nullptr; }

async::StreamConnPtr connectionCapture::tap(async::StreamConnPtr local) {
  if (!state_) return local;
  // Counts only: a pair's bytes are not kept.
  state_->tap = std::make_shared<tapRecord>(0);
  // end() and the entry must both switch to the tap's counters; the ones made by the constructor
  // would stay at zero for a tapped pair.
  state_->live = state_->tap->live;
  state_->store->update(state_->id, [live = state_->live](captureEntry& e) { e.live = live; });
  return tapConnection(std::move(local), state_->tap);
}

void connectionCapture::connected() {
  if (!state_) return;
  state_->store->update(state_->id, [t = microsSince(state_->start)](captureEntry& e) { e.connectedUs = t; });
}

void connectionCapture::fail(std::string text) {
  if (state_) state_->end("failed", std::move(text));
}

void connectionCapture::finish(std::string how) {
  if (!state_ || state_->finished) return;
  // A reason given by the caller outranks the tap's.
  if (how.empty() && state_->tap) {
    switch (state_->tap->ended) {
      case tapRecord::end::localEnded:
        how = "the local service closed";
        break;
      case tapRecord::end::serverEnded:
        how = "the server closed";
        break;
      case tapRecord::end::failed:
        // Returns here because this is the one outcome that also carries an error text.
        return state_->end("failed", state_->tap->failure);
      case tapRecord::end::none:
        break;
    }
  }
  state_->end(how.empty() ? "closed" : std::move(how), "");
}

}  // namespace velmora
