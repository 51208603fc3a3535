#include "dashboard/dashboard_keys.hpp"

namespace velmora {

namespace {
constexpr char kEsc = '\x1b';
}

keyVerdict quitKeyDecoder::feed(std::string_view bytes) {
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    switch (state_) {
      case state::ground:
        if (ch == 'q' || ch == 'Q') return keyVerdict::quit;
        if (ch == kEsc) state_ = state::escape;
        break;
      case state::escape:
        if (ch == '[') {
          state_ = state::csi;
        } else if (ch == 'O') {
          state_ = state::ss3;
        } else if (ch == kEsc) {
          // ESC pressed twice: the first one stood alone.
          state_ = state::ground;
          return keyVerdict::quit;
        } else {
          // Alt with a key: neither q nor ESC.
          state_ = state::ground;
        }
        break;
      case state::csi:
        // Parameters and intermediates run until a final byte 0x40..0x7e.
        if (b >= 0x40 && b <= 0x7e) state_ = state::ground;
        break;
      case state::ss3:
        state_ = state::ground;
        break;
    }
  }
  return state_ == state::escape ? keyVerdict::pendingEscape : keyVerdict::none;
}

keyVerdict quitKeyDecoder::escapeTimedOut() {
  if (state_ != state::escape) return keyVerdict::none;
  state_ = state::ground;
  return keyVerdict::quit;
}

}  // namespace velmora
