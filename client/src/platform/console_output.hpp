#pragma once
// Standard output as the dashboard uses it: whole texts, no buffering of
// our own, so a frame reaches the console in one piece.
#include <string_view>

namespace velmora::platform {

// Writes all of `text`, in one system call when the console takes it whole,
// carrying on after partial and interrupted writes. False when standard
// output is gone; the caller has nothing better to do than stop drawing.
bool writeStdout(std::string_view text);

// The same for standard error, where log lines go.
bool writeStderr(std::string_view text);

}  // namespace velmora::platform
