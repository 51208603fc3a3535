#pragma once
// The inspector's API in JSON: captured entries as the page lists them and
// as it shows one, and the replay request the page sends. Pure functions,
// so the shapes are tested without a socket.
#include "async/error.hpp"
#include "inspect/capture_entry.hpp"
#include "tunnel/message.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <string_view>

namespace velmora {

// What the list shows: no headers, no bodies. An open entry's byte counts
// are read as they stand.
boost::json::object entrySummary(const captureEntry& e);
// Everything: the summary with both heads and both bodies (base64, with
// their full length and whether they were cut).
boost::json::object entryDetail(const captureEntry& e);

struct replayRequest {
  std::uint64_t replayOf = 0;
  tunnel::Message msg;  // method, path, header values and body
};

// {"replay_of": 12, "method": "POST", "path": "/hook?x=1",
//  "headers": [["Content-Type", "application/json"], ...], "body": "<base64>"}
// Every member but "path" may be left out. Errors say which member is wrong.
async::Result<replayRequest> parseReplayRequest(std::string_view json);

}  // namespace velmora
