#pragma once
// The reconnect supervisor: keeps a control session up until it gives up.
#include "async/error.hpp"
#include "client.hpp"

namespace velmora {

// Runs on the caller's thread with the record's executor for the tasks;
// returns only with the error that made it give up, or none when asked to stop.
async::Error run(client& c);

}  // namespace velmora
