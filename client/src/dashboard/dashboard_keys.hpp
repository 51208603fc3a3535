#pragma once
// Which key presses ask the dashboard to quit: q (either case) or ESC alone.
// A terminal sends ESC as the first byte of arrow and function keys too, so
// a lone ESC only counts once nothing followed it for a moment; sequences
// are recognised and skipped.
#include <string_view>

namespace velmora {

enum class keyVerdict {
  none,
  quit,
  // The input ended on ESC: quit unless more bytes follow soon.
  pendingEscape,
};

class quitKeyDecoder {
 public:
  keyVerdict feed(std::string_view bytes);
  // Nothing followed a pending ESC in time: it was the ESC key.
  keyVerdict escapeTimedOut();

 private:
  enum class state { ground, escape, csi, ss3 };
  state state_ = state::ground;
};

}  // namespace velmora
