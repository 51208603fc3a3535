// The inspector's capture without a socket: the ring and its bounds, kept
// bodies, and the reading of a stream's first bytes into heads and bodies.
#include "inspect/capture_store.hpp"
#include "inspect/sampled_http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// The limit equals the size, so the body is kept whole and the entry's cost grows with the number
// asked for.
captureEntry withBody(std::size_t bytes) {
  captureEntry e;
  e.method = "POST";
  e.path = "/flood";
  e.requestBody = capturedBody::copyOf(std::string(bytes, 'x'), bytes);
  return e;
}

TEST(CaptureStore, TheRingStaysWithinItsBoundsUnderAFloodOfWriters) {
  captureStore::limits l;
  l.memory = 256 * 1024;
  l.entries = 1000;
  captureStore store(l);
  // Measured before any answer is attached. The writers later add a second body of 4096 bytes,
  // which is why the bounds below allow twice this cost for the newest entry.
  const std::size_t oneEntry = withBody(4096).cost();

  // Four writers, as four connection loops, each adding and then changing
  // its own entries; a reader polls as the event stream does.
  std::atomic<bool> done{false};
  // Only the reader thread stores into this, so its separate load and store cannot lose a larger
  // value. The main thread reads it after the join.
  std::atomic<std::size_t> worst{0};
  std::thread reader([&] {
    std::uint64_t seen = 0;
    while (!done.load()) {
      worst.store(std::max(worst.load(), store.bytes()));
      // Handing back the last seq asks only for what changed since the previous poll. Within one
      // answer the IDs must rise, even though updates touch entries out of step with the adds.
      auto ch = store.since(seen);
      seen = ch.seq;
      for (std::size_t i = 1; i < ch.entries.size(); ++i) EXPECT_LT(ch.entries[i - 1]->id, ch.entries[i]->id);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const auto id = store.add(withBody(4096));
        // By now the other writers may have pushed this entry out of the ring. The update then
        // finds nothing and returns false, which is fine here, so the result is not checked.
        store.update(id, [](captureEntry& e) {
          e.status = 200;
          e.responseBody = capturedBody::copyOf(std::string(4096, 'y'), 4096);
        });
      }
    });
  }
  // The order matters: the reader loops until done is set, so joining it before that would hang,
  // and setting done before the writers finish would end the polling too early.
  for (auto& t : writers) t.join();
  done.store(true);
  reader.join();

  // Within the bound, give or take the one newest entry that always stays.
  EXPECT_LE(store.bytes(), l.memory + 2 * oneEntry);
  EXPECT_LE(worst.load(), l.memory + 2 * oneEntry);
  EXPECT_GT(store.size(), 10u) << "the ring should hold what fits";
  // The newest entries are what is kept, each with both bodies.
  const auto all = store.since(0);
  ASSERT_FALSE(all.entries.empty());
  // Four writers add 2000 entries each and IDs start at 1, so the last one is 8000 whichever
  // thread added it.
  EXPECT_EQ(all.entries.back()->id, 8000u);
  EXPECT_EQ(all.oldest, all.entries.front()->id);
  // The store's byte count must equal a fresh sum over what it holds. An update that grew an
  // entry, or an eviction, without adjusting the total would show up here as a difference.
  std::size_t counted = 0;
  for (const auto& e : all.entries) counted += e->cost();
  EXPECT_EQ(counted, store.bytes());
}

TEST(CaptureStore, CountBoundChangesAndEntriesThatLeft) {
  captureStore::limits l;
  l.entries = 3;
  captureStore store(l);
  // IDs 1 to 5 are handed out and the bound of three keeps 3, 4 and 5, so looking up 2 gives null
  // and updating 1 gives false.
  for (int i = 0; i < 5; ++i) store.add(withBody(10));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.find(2), nullptr);
  EXPECT_FALSE(store.update(1, [](captureEntry&) {}));

  // A reader sees what changed since its count, and the changed entry once.
  const auto before = store.seq();
  EXPECT_TRUE(store.update(4, [](captureEntry& e) { e.status = 201; }));
  // Entry 4 was added before the count was taken and comes back only because it changed. Entries 3
  // and 5 did not change and stay out, yet oldest still names 3, which tells a reader what has
  // left the ring.
  const auto ch = store.since(before);
  ASSERT_EQ(ch.entries.size(), 1u);
  EXPECT_EQ(ch.entries[0]->id, 4u);
  EXPECT_EQ(ch.entries[0]->status, 201);
  EXPECT_EQ(ch.oldest, 3u);
  EXPECT_TRUE(store.since(ch.seq).entries.empty());
  // The change shares the body it did not touch.
  EXPECT_EQ(store.find(4)->requestBody.kept->size(), 10u);
}

TEST(CapturedBody, KeptUpToTheLimitAndMarkedWhenCut) {
  struct row {
    std::size_t size;
    std::size_t limit;
    std::size_t kept;
    bool cut;
  };
  // The edge lies between the second and third rows: 8 bytes under a limit of 8 are whole, 9 are
  // cut to 8. The size reports the full length either way.
  for (const auto& r : std::vector<row>{{0, 8, 0, false}, {8, 8, 8, false}, {9, 8, 8, true}, {100, 8, 8, true}}) {
    const std::string text(r.size, 'a');
    // Copying from text and taking over a vector must agree on the size, the kept part and the cut
    // mark.
    for (const auto& b : {capturedBody::copyOf(text, r.limit),
                          capturedBody::take(std::vector<std::uint8_t>(text.begin(), text.end()), r.limit)}) {
      EXPECT_EQ(b.size, r.size);
      EXPECT_EQ(b.keptSize(), r.kept) << r.size;
      EXPECT_EQ(b.cut(), r.cut) << r.size;
    }
  }
}

TEST(SampledHTTP, HeadsAndBodiesFromTheFirstBytesOfAStream) {
  struct row {
    const char* name;
    bool request;
    std::string sample;
    // Whether the stream has closed. This decides if an answer without a length is complete: the
    // open event stream is not, the last row is.
    bool ended;
    bool headComplete;
    std::string body;
    bool bodyComplete;
    // Bytes past the head that belong to the protocol switched to. A second request on the same
    // stream does not count as such, so this stays empty there.
    std::string after;
    std::string upgrade;
  };
  const std::vector<row> rows = {
      {"a request with its body", true, "POST /hook?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", false,
       true, "hello", true, "", ""},
      {"a second request on the same stream is not the body", true,
       "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\n\r\n", false, true, "", true, "", ""},
      {"a chunked request, decoded", true,
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false, true, "abcde",
       true, "", ""},
      {"a body cut by the sample", true, "PUT /big HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789", false, true,
       "0123456789", false, "", ""},
      {"a head not yet whole", true, "GET /slow HTTP/1.1\r\nHost: a\r\n", false, false, "", false, "", ""},
      {"a chunked answer, decoded", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, true, "hello", true, "",
       ""},
      {"a switch to WebSocket keeps the frames after the head", false,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x02hi", false, true,
       "", true, "\x81\x02hi", "websocket"},
      {"an event stream still open", false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: one\n\ndata: two\n\n", false, true,
       "data: one\n\ndata: two\n\n", false, "", "event-stream"},
      {"an answer delimited by the end of the connection", false, "HTTP/1.1 200 OK\r\n\r\nall of it", true, true,
       "all of it", true, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto m = r.request ? parseSampledRequest(r.sample, r.ended) : parseSampledResponse(r.sample, r.ended, false);
    EXPECT_EQ(m.headComplete, r.headComplete);
    EXPECT_EQ(m.body, r.body);
    // Without a whole head there is no telling how the body is delimited, so its completeness is
    // compared only when the head is complete.
    if (r.headComplete) {
      EXPECT_EQ(m.bodyComplete, r.bodyComplete);
    }
    EXPECT_EQ(m.after, r.after);
    if (!r.request) {
      EXPECT_EQ(upgradeOf(m), r.upgrade);
    }
  }
  // Repeated headers stay separate pairs in the order they came, with their spelling kept. The
  // target keeps its query.
  const auto req = parseSampledRequest("POST /hook?x=1 HTTP/1.1\r\nHost: a\r\nX-A: 1\r\nX-A: 2\r\n\r\n", false);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/hook?x=1");
  EXPECT_EQ(req.headers, (capturedHeaders{{"Host", "a"}, {"X-A", "1"}, {"X-A", "2"}}));
  // An answer to HEAD announces a length it does not carry.
  const auto head = parseSampledResponse("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", false, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.bodyComplete);
}

}  // namespace
}  // namespace velmora
