#pragma once
// The one place that tells a normal end of a stream (the peer finished, or
// this process closed the connection) from a failure worth reporting.
#include "async/error.hpp"

namespace velmora {

// True for the end-of-stream condition, for our own connections' "closed"
// code, and for any error whose text says "use of closed network
// connection" (errors that were wrapped or came from other transports).
bool isEOF(const async::Error& err);

}  // namespace velmora
