#pragma once
// Texts that come from outside (the server's host names, ids and error
// texts, the user's flags) are shown on a terminal: the dashboard and the
// log. A control character in them would act there instead of showing (an
// ESC sequence can clear the screen, move the cursor over other lines or
// set the clipboard), so the sinks show those characters as escapes.
#include <string>
#include <string_view>

namespace velmora {

// `s` with every C0 control, DEL and C1 control escaped (\n, \t, \x1b,
// \x7f, \u009b), the bidirectional and invisible format characters too
// (\u202e, \u2066, \u200b, \ufeff), and every byte that is not part of
// valid UTF-8 as \x..;
// all other text, Vietnamese and emoji included, is kept as it is.
std::string escapeControls(std::string_view s);

// Appends the escape of one code point as the quoted form writes it:
// \a \b \f \n \r \t \v, \x.. for the other C0 controls and DEL, \u....
// up to U+FFFF, \U........ beyond.
void appendRuneEscape(std::string& out, char32_t r);

// Appends \x.. for one byte.
void appendByteEscape(std::string& out, unsigned char b);

}  // namespace velmora
