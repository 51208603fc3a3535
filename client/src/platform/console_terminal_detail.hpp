#pragma once
// What the terminal hand-back shares with its POSIX and Windows halves.
#include <cstddef>

namespace velmora::platform::detail {

// Makes process exit (exit() and quick_exit()) run restoreTerminal; once.
void hookProcessExit();

// Writes the armed screen text. Must be safe in a signal handler: no locks,
// no allocation.
void writeScreenText(const char* p, std::size_t n);

// Puts the console into the mode the panel's escape sequences need, and
// back; nothing to do where every terminal reads them anyway.
void panelOutputOn();
void panelOutputOff();

}  // namespace velmora::platform::detail
