#pragma once
// What a buffered "http_request" becomes on its way to the origin: the
// request target and the header fields, decided without a socket so the
// rules can be tested as tables.
#include "async/error.hpp"
#include "tunnel/message.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// A request target: an absolute path with an optional query. Refused
// (empty text) when the text is empty, does not begin with "/", holds a
// control byte or a malformed percent-escape in its path. The path comes
// back escaped: escapes that were there stay as they are, anything a path
// may not hold is escaped ("#" included, which here is part of the path).
// The query is kept as received, except that a blank, which would end the
// request line early, is escaped.
std::string originRequestTarget(std::string_view path);

// RFC 9110 token, the form of a method and of a header name.
bool isHTTPToken(std::string_view s);
// A field value HTTP/1.1 lets through: no control byte but tab.
bool isHTTPFieldValue(std::string_view s);

// First letter and every letter after "-" upper case, the rest lower case;
// a name that is not a token is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

using headerFields = std::vector<std::pair<std::string, std::string>>;

// The forwarded header fields in the order they are sent: `Headers` under
// canonical names, then `HeaderValues` under their names as received, each
// replacing an entry of exactly the same name. Host and the body's framing
// (Content-Length, Transfer-Encoding, Trailer) are dropped in any letter
// case: the request carries the origin's own host and frames its body
// itself. An error (with no text of its own) when a name or a value is not
// allowed by HTTP/1.1; such a field must never reach the origin's wire.
async::Result<headerFields> forwardedHeaders(const tunnel::Message& msg);

}  // namespace velmora
