/*
 * Finds an embedded asset by its key, unpacks it fully into memory and names the content type for
 * a key. Both functions only read their inputs and keep no state between calls.
 */
#include "framework/context.h"

#include <brotli/decode.h>

namespace tavro::fw {

std::optional<std::string> load_asset(const Context& context, std::string_view key) {
  std::string normalized;
  // "app.js" and "/app.js" become the same key, and an empty key or "/" leads to "/index.html".
  if (!key.starts_with('/')) normalized.push_back('/');
  normalized.append(key);
  if (normalized == "/") normalized = "/index.html";
  auto it = context.assets.find(normalized);
  if (it == context.assets.end()) return std::nullopt;

  std::string out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(it->second.data());
  std::size_t available_in = it->second.size();
  BrotliDecoderResult result;
  // The loop repeats only while the decoder has more output than fits the buffer. Data that ends
  // too early asks for more input instead, which leaves the loop and fails the check below.
  do {
    std::uint8_t buffer[16384];
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Destroyed before the result is examined, so the failing path releases the decoder too.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view key) {
  // The comparison is case-sensitive: "/a.PNG" gets the general binary type at the end.
  auto ends = [key](std::string_view suffix) { return key.ends_with(suffix); };
  if (ends(".html") || ends(".htm")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace tavro::fw
