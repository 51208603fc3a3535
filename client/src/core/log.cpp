#include "core/log.hpp"

#include "core/console_writer.hpp"
#include "core/control_escape.hpp"
#include "core/text.hpp"
#include "core/printable_runes.hpp"
#include "platform/console_output.hpp"
#include "platform/time_of_day.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace velmora {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

LogSink& sinkSlot() {
  static LogSink sink;
  return sink;
}

consoleWriter*& outputSlot() {
  static consoleWriter* out = nullptr;
  return out;
}

std::string timePrefix() {
  const std::tm local = platform::localCalendarTime(std::time(nullptr));
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Writes `digits` of `v` right to left into buf ending at `w`; returns the
// new start. Trailing zeros of the fraction are dropped, and with them the
// point when nothing is left.
std::size_t putFraction(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t putInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

void setLogSink(LogSink sink) {
  std::lock_guard lock(sinkMutex());
  sinkSlot() = std::move(sink);
}

std::string formatLogLine(std::string_view message) {
  // Messages carry texts from the server and the command line; escaping
  // here, once, covers every caller. The line's own end is ours.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = timePrefix();
  line.append(escapeControls(message));
  line += '\n';
  return line;
}

void setLogOutput(consoleWriter* out) {
  std::lock_guard lock(sinkMutex());
  outputSlot() = out;
}

void logLine(std::string_view message) {
  std::string line = formatLogLine(message);
  // One write per line under the lock keeps lines whole when tasks log at once.
  std::lock_guard lock(sinkMutex());
  if (auto& sink = sinkSlot()) {
    sink(line);
    return;
  }
  if (auto* out = outputSlot()) {
    out->line(std::move(line));
    return;
  }
  platform::writeStderr(line);
}

void fatalLine(std::string_view message) {
  logLine(message);
  consoleWriter* out;
  {
    std::lock_guard lock(sinkMutex());
    out = outputSlot();
  }
  if (out) out->flush(std::chrono::seconds(1));
  std::fflush(stdout);
  // Other threads may still be running tasks: leave without running static
  // destructors underneath them.
  std::_Exit(1);
}

std::string quoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const auto [r, width] = decodeRune(s);
    if (width == 1 && r == kRuneError) {
      appendByteEscape(out, static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(width);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrintableRune(r)) {
      appendUTF8(out, r);
      continue;
    }
    appendRuneEscape(out, r);
  }
  out += '"';
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  char buf[32];
  std::size_t w = sizeof buf;
  const auto n = d.count();
  const bool neg = n < 0;
  // Two's-complement negation in unsigned arithmetic also covers the minimum.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);

  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = putFraction(buf, w, u, prec);
    w = putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = putFraction(buf, w, u, 9);
    w = putInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = putInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace velmora
