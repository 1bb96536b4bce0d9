#pragma once

// The update service's HTTP client, on libcurl with the system's trust
// store. It sends one GET at a time per call, follows redirects itself hop
// by hop (so that no redirect can downgrade https to http and no header a
// page gave leaves the origin it was given for) and hands the body over
// piece by piece as it arrives. It tells where a body ends itself, from a
// strict reading of Content-Length (libcurl's own refuses values that the
// update service treats as unknown, and misreads others). Calls may run on
// several threads at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "framework/updater/check.h"

namespace tavro::fw::update::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The head of the response that answers a request, after every redirect.
struct Head {
  long status = 0;
  // As the server sent them, in order.
  Headers headers;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Handlers {
  // Called once with the head of the final response, before its first
  // piece (also when the body is empty). Returning false ends the transfer
  // there.
  std::function<bool(const Head&)> head;
  // Each piece of the body, in the sizes libcurl delivers. Returning false
  // ends the transfer there.
  std::function<bool(std::span<const std::uint8_t>)> piece;
};

// Sends GET to `url` with the page's headers (`options.headers`, to their
// own origin only), `defaults` where the page's headers that go along do not
// name the same header, the fixed User-Agent and the options' TLS checks,
// proxy and time limit. Returns the final response's head, also when a
// handler ended the transfer early; fails with libcurl's text when the
// request cannot be made or the connection fails, and when a body without
// chunked framing has a Content-Length that cannot be read strictly (HTTP/1.1
// gives such a body no end to trust).
Result<Head> get(const std::string& url, const Headers& defaults, const RequestOptions& options,
                 const Handlers& handlers);

// True when `headers` has one named `name`, compared without regard to case.
bool has_header(const Headers& headers, std::string_view name);

// "tavro-updater/<version>".
const std::string& user_agent();

// Decodes a response body as JSON. Bodies nested more than 128 levels deep
// or with objects of very many members are refused before they are parsed,
// since the JSON library recurses over nesting and looks keys up one by one.
Result<Json> decode_json(std::string_view body);

// The registered reason phrase of a status code ("Not Found"), or
// "<unknown status code>".
std::string_view reason_phrase(long status);

// The value of a Content-Length header, read strictly: printable ASCII and
// tabs only, and as a whole an unsigned 64-bit decimal number with at most
// one leading '+'. Anything else means the size is unknown.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace tavro::fw::update::http
