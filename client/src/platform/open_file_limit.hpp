#pragma once
// Every forwarded connection holds two descriptors (local and data), so the
// common default soft limit of 1024 caps a busy tunnel near 500 connections
// long before memory does.
namespace velmora::platform {

// Raises the soft limit on open descriptors to the hard limit. Failing
// leaves the limit as it was: the client still works, with fewer connections.
void raiseOpenFileLimit();

}  // namespace velmora::platform
