// Checks the base64 decoder against a plain reference that follows the rules
// in core/base64.h one at a time, over the whole text, without any of the
// decoder's fast paths. Both must agree on the bytes and on the fault text.
// The input is also encoded and decoded again, which exercises the fast paths
// on long valid texts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/base64.h"

namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct Outcome {
  bool ok = false;
  std::string bytes_or_fault;
};

Outcome fault(std::string text) {
  return {false, std::move(text)};
}

Outcome symbol_fault(unsigned char c, std::size_t offset) {
  return fault("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) + ".");
}

Outcome reference_decode(std::string_view text) {
  const std::size_t n = text.size();
  const std::size_t first_pad = std::min(text.find('='), n);

  for (std::size_t k = 0; k < first_pad; ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (symbol_value(c) < 0) return symbol_fault(c, k);
  }
  if (first_pad < n) {
    const std::size_t place = first_pad % 4;
    const bool only_pads = text.find_first_not_of('=', first_pad) == std::string_view::npos;
    const bool within_group = n <= first_pad - place + 4;
    if (place < 2 || !only_pads || !within_group) return symbol_fault('=', first_pad);
  }

  const std::size_t symbols = first_pad;
  if (symbols % 4 == 1) return fault("Invalid input length: " + std::to_string(symbols));
  if (n % 4 != 0) return fault("Invalid padding");

  std::string bytes;
  std::uint64_t bits = 0;
  int bit_count = 0;
  for (std::size_t k = 0; k < symbols; ++k) {
    bits =
        bits << 6 | static_cast<std::uint64_t>(symbol_value(static_cast<unsigned char>(text[k])));
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  if ((bits & ((1u << bit_count) - 1)) != 0) {
    return fault("Invalid last symbol " +
                 std::to_string(static_cast<unsigned char>(text[symbols - 1])) + ", offset " +
                 std::to_string(symbols - 1) + ".");
  }
  return {true, bytes};
}

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "base64 mismatch: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const Outcome expected = reference_decode(text);
  const tavro::Result<std::string> decoded = tavro::base64::decode(text);
  if (decoded.ok() != expected.ok) mismatch("success differs from the reference");
  if (decoded.ok()) {
    if (*decoded != expected.bytes_or_fault) mismatch("bytes differ from the reference");
    // Canonical padding and zero leftover bits make the text the one encoding
    // of its bytes.
    if (tavro::base64::encode(*decoded) != text) mismatch("valid text is not canonical");
  } else if (decoded.error() != expected.bytes_or_fault) {
    std::fprintf(stderr, "decoder: %s\nreference: %s\n", decoded.error().c_str(),
                 expected.bytes_or_fault.c_str());
    mismatch("fault texts differ");
  }

  // decode_into on a buffer of exactly the promised size, so that the address
  // sanitizer sees any write past it.
  const std::size_t bound = tavro::base64::decoded_size_upper_bound(size);
  std::unique_ptr<char[]> buffer(new char[bound == 0 ? 1 : bound]);
  const tavro::Result<std::size_t> written = tavro::base64::decode_into(text, buffer.get());
  if (written.ok() != decoded.ok()) mismatch("decode_into differs from decode");
  if (written.ok() && std::string_view(buffer.get(), *written) != *decoded) {
    mismatch("decode_into bytes differ from decode");
  }

  const std::string encoded = tavro::base64::encode(text);
  const tavro::Result<std::string> round_trip = tavro::base64::decode(encoded);
  if (!round_trip.ok() || *round_trip != text) mismatch("round trip lost bytes");
  return 0;
}
