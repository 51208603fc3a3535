#pragma once
// The process-wide logger: each line is the local time as
// "YYYY/MM/DD HH:MM:SS ", the message and a newline, on standard error.
// Messages are composed by the caller; quoteText and formatDuration give the
// quoted-text and short-duration forms that log and error texts use.
//
// Thread safety: every function may be called from any thread; lines never
// interleave.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

void logLine(std::string_view message);

// The line as logLine writes it: time prefix, message with its control
// characters escaped, newline.
std::string formatLogLine(std::string_view message);

class consoleWriter;
// Where lines go once the event loops run: handed to the console writer's
// thread, so no loop ever waits on standard error. Null: written at once by
// the caller (start-up, and after the loops are gone).
void setLogOutput(consoleWriter* out);

// Logs the line, gives the console writer a moment to write what it holds,
// and ends the process with status 1.
[[noreturn]] void fatalLine(std::string_view message);

// Where lines go (standard error by default); tests capture them here.
// The sink receives the full line, prefix and newline included; it runs
// under the logger's lock, so it must not log itself.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);

// A text in double quotes with escapes ("a\tb" for a tab), invalid UTF-8
// bytes as \x.. escapes, printable UTF-8 kept as it is.
std::string quoteText(std::string_view s);

// Short duration form: 10s, 500ms, 1m30s, 1h0m0s, 1.5s, 0s.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace velmora
