#pragma once
// JSON string literals as peers expect them: compact escapes, "<", ">" and
// "&" kept as they are, text always valid UTF-8 on the wire.
#include <cstddef>
#include <string>
#include <string_view>

namespace tunnel {

// Appends `s` as a quoted JSON string. `"` and `\` are escaped, \n \r \t use
// their short forms, other bytes below 0x20 become \u00XX, U+2028 and U+2029
// become \u2028 and \u2029 (they end lines in JavaScript), and each byte that
// does not start a valid UTF-8 sequence becomes \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

// Appends the text of a string literal's contents (between the quotes, its
// syntax already checked) to `out`: escapes resolved, a \u escape of half a
// surrogate pair that is not completed by the other half and each byte that
// does not start a valid UTF-8 sequence become U+FFFD.
void AppendUnescapedJSON(std::string& out, std::string_view raw);

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its
// first byte does not start one (overlong forms and surrogates included).
std::size_t ValidUTF8Prefix(std::string_view s);

}  // namespace tunnel
