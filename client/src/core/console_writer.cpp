#include "core/console_writer.hpp"

#include "core/log.hpp"
#include "platform/console_output.hpp"
#include "platform/console_terminal.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace velmora {

struct consoleWriter::state {
  state(std::size_t maxLines, outputs out) : maxLines(maxLines ? maxLines : 1), out(std::move(out)) {}

  bool idle() const { return !writing && lines.empty() && screen.empty() && !frame; }
  void run();

  const std::size_t maxLines;
  outputs out;

  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable drained;
  std::deque<std::string> lines;
  std::size_t lineBytes = 0;  // held by `lines`
  std::deque<std::pair<std::string, std::function<void()>>> screen;
  std::optional<std::string> frame;
  std::uint64_t dropped = 0;
  std::uint64_t droppedUnreported = 0;
  bool writing = false;
  bool stopping = false;
};

void consoleWriter::state::run() {
  std::unique_lock lock(mu);
  for (;;) {
    wake.wait(lock, [this] { return stopping || !idle(); });
    if (idle()) return;  // stopping with nothing left
    auto screenNow = std::exchange(screen, {});
    auto linesNow = std::exchange(lines, {});
    lineBytes = 0;
    auto frameNow = std::exchange(frame, std::nullopt);
    const std::uint64_t lost = std::exchange(droppedUnreported, 0);
    writing = true;
    lock.unlock();

    // Screen set-up first, so a frame lands on a prepared screen; then the
    // log lines, which explain what the frame shows. A failed write is not
    // retried: a terminal that went away takes nothing more.
    for (const auto& [text, written] : screenNow) {
      out.stdoutText(text);
      if (written) written();
    }
    if (lost) {
      out.stderrText(formatLogLine("[client] " + std::to_string(lost) +
                                   " log lines dropped: the terminal was not taking output"));
    }
    for (const auto& l : linesNow) out.stderrText(l);
    if (frameNow) platform::writePanelFrame(out.stdoutText, *frameNow);

    lock.lock();
    writing = false;
    if (idle()) drained.notify_all();
  }
}

consoleWriter::consoleWriter(std::size_t maxLines, outputs out) {
  if (!out.stdoutText) out.stdoutText = platform::writeStdout;
  if (!out.stderrText) out.stderrText = platform::writeStderr;
  st_ = std::make_shared<state>(maxLines, std::move(out));
  std::thread([st = st_] { st->run(); }).detach();
}

consoleWriter::~consoleWriter() {
  {
    std::lock_guard g(st_->mu);
    st_->stopping = true;
  }
  st_->wake.notify_all();
  // Whatever was handed over gets a moment to reach the terminal. A terminal
  // that never takes output again keeps the thread in its write; it owns its
  // share of the state, so it may stay there until the process ends.
  flush(std::chrono::seconds(1));
}

std::string consoleWriter::cutLongLine(std::string text) {
  if (text.size() <= kMaxLineBytes) return text;
  std::size_t keep = kMaxLineBytes;
  // Not inside a UTF-8 sequence: back up over its continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  const std::size_t cut = text.size() - keep - (text.back() == '\n' ? 1 : 0);
  // A fresh string: the long one cut down in place would keep its whole
  // allocation, and a queue of such lines would hold many times its bound.
  const std::string marker = " [... " + std::to_string(cut) + " bytes cut]\n";
  std::string out;
  out.reserve(keep + marker.size());
  out.append(text, 0, keep);
  out += marker;
  return out;
}

void consoleWriter::line(std::string text) {
  // A server can make lines of any length ("error" texts): each is cut, and
  // the queue is bounded in bytes as well as in lines, so an unread
  // standard error holds a few megabytes at most.
  text = cutLongLine(std::move(text));
  {
    std::lock_guard g(st_->mu);
    // What a line holds is its allocation, which may be larger than its text.
    const std::size_t held = text.capacity();
    if (st_->lines.size() >= st_->maxLines || st_->lineBytes + held > kMaxQueuedBytes) {
      ++st_->dropped;
      ++st_->droppedUnreported;
      return;
    }
    st_->lineBytes += held;
    st_->lines.push_back(std::move(text));
  }
  st_->wake.notify_one();
}

void consoleWriter::frame(std::string text) {
  {
    std::lock_guard g(st_->mu);
    st_->frame = std::move(text);
  }
  st_->wake.notify_one();
}

void consoleWriter::screen(std::string text, std::function<void()> written) {
  {
    std::lock_guard g(st_->mu);
    st_->screen.emplace_back(std::move(text), std::move(written));
  }
  st_->wake.notify_one();
}

void consoleWriter::dropFrame() {
  std::lock_guard g(st_->mu);
  st_->frame.reset();
}

bool consoleWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(st_->mu);
  return st_->drained.wait_for(lock, limit, [this] { return st_->idle(); });
}

std::uint64_t consoleWriter::dropped() const {
  std::lock_guard g(st_->mu);
  return st_->dropped;
}

}  // namespace velmora
