#pragma once
// The terminal as the dashboard borrows it: single keys without echo while
// the panel is up, and the promise that the terminal is handed back (mode
// and cursor) however the process ends, by a signal or by exit().
//
// Thread safety: every function may be called from any thread;
// restoreTerminal and endBySignal also from a signal handler.
#include <functional>
#include <string_view>

namespace velmora::platform {

// Standard input is a terminal and this process is in its foreground, the
// only case where changing its mode or reading it does not stop the process.
bool stdinIsForegroundTerminal();

// Turns off line editing and echo on the terminal behind standard input, so
// a key arrives at once and does not print over the panel. Interrupt and
// terminate keys keep raising their signals. False, with nothing changed,
// when standard input is not a foreground terminal.
bool enterKeyMode();

// Remembers `text` (up to 63 bytes) to be written to standard output should
// the process end before restoreTerminal runs; hooks process exit the first
// time.
void armScreenRestore(std::string_view text);

// Puts back the mode saved by enterKeyMode and writes the armed text, each
// at most once however many callers race here. A frame that writePanelFrame
// is writing at that moment goes out first (for at most a quarter second).
void restoreTerminal();

// Writes a dashboard frame through `out`, unless restoreTerminal already
// handed the screen back.
void writePanelFrame(const std::function<bool(std::string_view)>& out, std::string_view frame);

// The mode alone, for an orderly end whose screen text goes out through the
// console writer; never waits on output.
void restoreKeyMode();

// Forgets the armed text once it was written some other way.
void disarmScreenRestore();

// Restores the terminal, then ends the process by `signo` with its default
// action, so the parent sees the signal it would have seen without us.
[[noreturn]] void endBySignal(int signo);

}  // namespace velmora::platform
