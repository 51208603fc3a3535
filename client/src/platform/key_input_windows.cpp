#include "platform/key_input.hpp"

#include "platform/console_terminal.hpp"
#include "platform/wide_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace velmora::platform {

namespace asio = boost::asio;

// The console input handle is signalled while events wait in its buffer, so
// the loop waits on it like any other handle and reads only what is there.
// The wait owns a duplicate of the handle: closing it never closes
// standard input.
struct keyInput::impl {
  explicit impl(asio::any_io_executor ex) : waiter(std::move(ex)) {}
  asio::windows::object_handle waiter;
  std::string pending;  // key text that did not fit the caller's buffer
};

namespace {

// Key presses as the bytes a terminal would send for them; keys without a
// character (arrows, shift) and every other kind of event are dropped.
std::string keyTextOf(const INPUT_RECORD* records, DWORD n) {
  std::wstring wide;
  for (DWORD i = 0; i < n; ++i) {
    if (records[i].EventType != KEY_EVENT) continue;
    const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
    if (!key.bKeyDown || key.uChar.UnicodeChar == 0) continue;
    wide.append(std::max<WORD>(key.wRepeatCount, 1), key.uChar.UnicodeChar);
  }
  return utf8FromWide(wide);
}

}  // namespace

keyInput::keyInput(asio::any_io_executor ex) : impl_(std::make_unique<impl>(std::move(ex))) {
  if (!stdinIsForegroundTerminal()) return;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_INPUT_HANDLE), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return;
  }
  boost::system::error_code ec;
  impl_->waiter.assign(copy, ec);
  if (ec) CloseHandle(copy);
}

keyInput::~keyInput() = default;

bool keyInput::ok() const { return impl_->waiter.is_open(); }

asio::awaitable<async::IoResult> keyInput::readSome(asio::mutable_buffer buf) {
  if (!ok()) co_return async::IoResult{asio::error::bad_descriptor, 0};
  const HANDLE h = impl_->waiter.native_handle();
  for (;;) {
    if (!impl_->pending.empty()) {
      const std::size_t n = std::min(buf.size(), impl_->pending.size());
      std::memcpy(buf.data(), impl_->pending.data(), n);
      impl_->pending.erase(0, n);
      co_return async::IoResult{{}, n};
    }
    DWORD waiting = 0;
    if (!GetNumberOfConsoleInputEvents(h, &waiting)) {
      co_return async::IoResult{boost::system::error_code(GetLastError(), boost::system::system_category()), 0};
    }
    if (waiting > 0) {
      // Never blocks: at least `waiting` events are in the buffer.
      INPUT_RECORD records[32];
      DWORD got = 0;
      if (!ReadConsoleInputW(h, records, std::min<DWORD>(waiting, 32), &got)) {
        co_return async::IoResult{boost::system::error_code(GetLastError(), boost::system::system_category()), 0};
      }
      impl_->pending = keyTextOf(records, got);
      continue;
    }
    // Asio's handle wait takes no part in per-operation cancellation, so a
    // cancelled read (the panel closing) cancels the wait itself.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return async::IoResult{asio::error::operation_aborted, 0};
    auto slot = cs.slot();
    if (slot.is_connected()) {
      slot.assign([w = &impl_->waiter](asio::cancellation_type) {
        boost::system::error_code ignored;
        w->cancel(ignored);
      });
    }
    auto [ec] = co_await impl_->waiter.async_wait(asio::as_tuple(asio::use_awaitable));
    if (slot.is_connected()) slot.clear();
    if (ec) co_return async::IoResult{ec, 0};
  }
}

}  // namespace velmora::platform
