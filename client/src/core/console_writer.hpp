#pragma once
// Terminal output that never holds up its caller. Dashboard frames and log
// lines are handed to a thread of its own, the only one that may block on a
// slow or stopped terminal (Ctrl-S, a frozen remote session, a full pipe on
// standard error); the event loops that carry sockets only hand text over.
// Only the newest frame is kept. Log lines queue up to a bound in lines and
// in bytes, each cut to kMaxLineBytes with a marker; the lines that did not
// fit are counted, and the count is logged once there is room.
//
// Thread safety: every member may be called from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

class consoleWriter {
 public:
  // Where text goes; the defaults are standard output and standard error.
  struct outputs {
    std::function<bool(std::string_view)> stdoutText;
    std::function<bool(std::string_view)> stderrText;
  };

  explicit consoleWriter(std::size_t maxLines = kDefaultMaxLines, outputs out = {});
  ~consoleWriter();
  consoleWriter(const consoleWriter&) = delete;
  consoleWriter& operator=(const consoleWriter&) = delete;

  // A whole log line, newline included, for standard error.
  void line(std::string text);
  // A dashboard frame for standard output; replaces one not written yet.
  void frame(std::string text);
  // Screen set-up text for standard output (clear, hide the cursor), written
  // in order before any later frame and never dropped; `written` runs on the
  // writer's thread once it is out.
  void screen(std::string text, std::function<void()> written = {});
  // Forgets a frame not written yet: the panel is going away.
  void dropFrame();

  // Waits until everything handed over so far is written, or `limit` passed.
  bool flush(std::chrono::milliseconds limit);

  // Log lines that did not fit the queue, since start.
  std::uint64_t dropped() const;

  static constexpr std::size_t kDefaultMaxLines = 1024;
  static constexpr std::size_t kMaxLineBytes = 8 * 1024;
  static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;

  // `text` cut to kMaxLineBytes (at a character boundary) with a marker
  // saying how much went, newline kept.
  static std::string cutLongLine(std::string text);

 private:
  // Shared with the thread, which may outlive the writer when a terminal
  // stops taking output for good.
  struct state;
  std::shared_ptr<state> st_;
};

}  // namespace velmora
