#pragma once
// A public request as one "http_request", and an "http_response" as the
// response written back. Pure: no socket, no clock.
#include "async/error.hpp"
#include "tunnel/message.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/vector_body.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devserver {

using BufferedRequest = boost::beast::http::request<boost::beast::http::vector_body<std::uint8_t>>;
using BufferedResponse = boost::beast::http::response<boost::beast::http::vector_body<std::uint8_t>>;

// "content-type" → "Content-Type": first letter and every letter after "-"
// upper case, the rest lower case.
std::string canonicalHeaderName(std::string_view name);

// The request's method, target, end-to-end fields (names in canonical form;
// `headers` with each first value, `header_values` with all) and body.
// Fields that only concern this hop (its connection, its framing) stay here.
tunnel::Message requestMessage(std::string id, const BufferedRequest& req);

// The response of a reply: its status (a final one, 200 to 999), its
// end-to-end fields (`header_values` when present, else `headers`), and its
// body framed anew. `toHead`: the answer to a HEAD request, which keeps the
// origin's Content-Length and carries no body. Fails on a status or a field
// that cannot go into a response.
async::Result<BufferedResponse> responseFrom(const tunnel::Message& reply, bool toHead);

}  // namespace devserver
