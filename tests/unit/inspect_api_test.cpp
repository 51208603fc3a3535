// The inspector's API without a socket: the Host rule that keeps other
// sites out, and the JSON of entries and of replay requests.
#include "monitor/inspect_json.hpp"
#include "monitor/inspect_site.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// The port passed in is fixed at 9464, so a row fails on its port alone when the field says 9465
// or leaves the port out. Names compare without regard to case.
TEST(InspectSite, HostMustNameTheEndpointItself) {
  struct row {
    std::string field;
    std::string configured;
    bool allowed;
  };
  for (const auto& r : std::vector<row>{
           {"127.0.0.1:9464", "127.0.0.1", true},
           {"localhost:9464", "127.0.0.1", true},
           {"LocalHost:9464", "", true},
           {"[::1]:9464", "::1", true},
           {"10.1.2.3:9464", "", true},
           {"inspector.lan:9464", "inspector.lan", true},
           {"INSPECTOR.lan:9464", "inspector.lan", true},
           // A name someone else's DNS may point at loopback.
           {"attacker.example:9464", "127.0.0.1", false},
           {"localhost.attacker.example:9464", "", false},
           {"127.0.0.1:9465", "127.0.0.1", false},
           {"127.0.0.1", "127.0.0.1", false},
           {"::1:9464", "", false},
           {"[127.0.0.1]:9464", "", false},
           {"[::1]9464", "", false},
           {"", "", false},
           {"localhost:94a64", "", false},
       }) {
    EXPECT_EQ(inspectHostAllowed(r.field, r.configured, 9464), r.allowed) << r.field;
  }
}

TEST(InspectJSON, ReplayRequestsAndWhatIsWrongWithThem) {
  // The base64 body stands for "hello". X-A comes twice as separate pairs, which must end up as
  // one list in the order sent, not as the last value alone.
  auto ok = parseReplayRequest(
      R"({"replay_of": 7, "method": "PUT", "path": "/x?y=1", "headers": [["X-A", "1"], ["X-A", "2"], ["Cookie", "c=1"]],
          "body": "aGVsbG8="})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->replayOf, 7u);
  EXPECT_EQ(ok->msg.Method, "PUT");
  EXPECT_EQ(ok->msg.Path, "/x?y=1");
  EXPECT_EQ(ok->msg.HeaderValues.at("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(ok->msg.HeaderValues.at("Cookie"), (std::vector<std::string>{"c=1"}));
  EXPECT_EQ(std::string(ok->msg.Body.begin(), ok->msg.Body.end()), "hello");

  struct row {
    std::string json;
    std::string error;
  };
  // A missing path is an error of its own, so the rows about other fields carry a valid "/" to let
  // their own error show. The base64 offset counts from 0 within the body text.
  for (const auto& r : std::vector<row>{
           {"[]", "the replay request is not a JSON object"},
           {"{", "the replay request is not a JSON object"},
           {R"({"method": "GET"})", "path: want a text"},
           {R"({"path": 5})", "path: want a text"},
           {R"({"path": "/", "method": 1})", "method: want a text"},
           {R"({"path": "/", "headers": {"a": "b"}})", "headers: want a list of [name, value] pairs"},
           {R"({"path": "/", "headers": [["a"]]})", "headers: want a list of [name, value] pairs"},
           {R"({"path": "/", "body": "***"})", "body: illegal base64 data at input byte 0"},
           {R"({"path": "/", "replay_of": -1})", "replay_of: want an entry ID"},
       }) {
    auto got = parseReplayRequest(r.json);
    ASSERT_FALSE(got) << r.json;
    EXPECT_EQ(got.error().text(), r.error) << r.json;
  }
}

TEST(InspectJSON, DetailCarriesHeadsBodiesAndTheirCuts) {
  captureEntry e;
  e.id = 3;
  e.kind = captureKind::request;
  e.open = false;
  e.method = "POST";
  e.path = "/p";
  e.status = 200;
  e.requestHeaders = {{"Authorization", "Bearer t"}};
  // Four of six bytes are kept: the base64 is that of "abcd", while the size stays 6 and cut is
  // true. The two bytes of "ok" fit their limit of 10 and are not cut.
  e.requestBody = capturedBody::copyOf("abcdef", 4);
  e.responseBody = capturedBody::copyOf("ok", 10);
  e.live = std::make_shared<liveBytes>();
  // The live counter and the stored count differ on purpose, 99 against 5, so the result tells
  // which of them was read.
  e.live->up = 99;
  e.bytesUp = 5;
  const auto d = entryDetail(e);
  EXPECT_EQ(d.at("kind").as_string(), "request");
  EXPECT_EQ(d.at("request_body").at("base64").as_string(), "YWJjZA==");
  EXPECT_EQ(d.at("request_body").at("size").as_uint64(), 6u);
  EXPECT_TRUE(d.at("request_body").at("cut").as_bool());
  EXPECT_FALSE(d.at("response_body").at("cut").as_bool());
  EXPECT_EQ(d.at("request_headers").as_array()[0].as_array()[1].as_string(), "Bearer t");
  // A closed entry shows its final counts, not what a stale counter says.
  EXPECT_EQ(d.at("bytes_up").as_uint64(), 5u);
  // Reopening the same entry switches the source: the live counter's 99 now counts, not the stored
  // 5.
  e.open = true;
  EXPECT_EQ(entrySummary(e).at("bytes_up").as_uint64(), 99u);
  EXPECT_FALSE(entrySummary(e).contains("request_body"));
}

}  // namespace
}  // namespace velmora
