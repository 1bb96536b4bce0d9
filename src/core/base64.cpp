#include "core/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVRO_BASE64_X86 1
#endif

namespace tavro::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotASymbol = 0xFF;
constexpr unsigned char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_symbol_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotASymbol);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}
constexpr std::array<std::uint8_t, 256> kSymbolValues = make_symbol_values();

// One table per place in a group holds each symbol's six bits already shifted
// into that place, so a whole group is decoded with four loads and three ORs.
// A byte outside the alphabet sets bit 24, which no valid group reaches, so
// one comparison per group tells whether all four bytes were symbols.
constexpr std::uint32_t kBadGroup = 1u << 24;

constexpr std::array<std::uint32_t, 256> make_place_table(int place) {
  std::array<std::uint32_t, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    const std::uint8_t value = kSymbolValues[c];
    table[c] = value == kNotASymbol ? kBadGroup : std::uint32_t{value} << (18 - 6 * place);
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kPlace0 = make_place_table(0);
constexpr std::array<std::uint32_t, 256> kPlace1 = make_place_table(1);
constexpr std::array<std::uint32_t, 256> kPlace2 = make_place_table(2);
constexpr std::array<std::uint32_t, 256> kPlace3 = make_place_table(3);

Error invalid_symbol(unsigned char byte, std::size_t offset) {
  return fail("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) +
              ".");
}

Error invalid_last_symbol(unsigned char byte, std::size_t offset) {
  return fail("Invalid last symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) +
              ".");
}

std::uint32_t decode_group(const unsigned char* in) {
  return kPlace0[in[0]] | kPlace1[in[1]] | kPlace2[in[2]] | kPlace3[in[3]];
}

// Decodes whole groups of four symbols from in[i] on, and stops at the first
// group holding anything else ("=" included) or at the end of the text. The
// careful reading of the rest, faults and padding, is left to finish().
void decode_groups(const unsigned char* in, std::size_t n, std::size_t& i, char* out,
                   std::size_t& o) {
  // Two groups at a time give six bytes, stored as one eight-byte word whose
  // last two bytes are scratch for later bytes to overwrite. Asking for a
  // third group ahead keeps the word inside the room that
  // decoded_size_upper_bound() asks of the caller.
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 12 <= n) {
      const std::uint32_t first = decode_group(in + i);
      const std::uint32_t second = decode_group(in + i + 4);
      if ((first | second) >= kBadGroup) break;
      const std::uint64_t word =
          __builtin_bswap64((std::uint64_t{first} << 24 | std::uint64_t{second}) << 16);
      std::memcpy(out + o, &word, sizeof word);
      i += 8;
      o += 6;
    }
  }
  while (i + 4 <= n) {
    const std::uint32_t group = decode_group(in + i);
    if (group >= kBadGroup) return;
    out[o] = static_cast<char>(group >> 16);
    out[o + 1] = static_cast<char>(group >> 8);
    out[o + 2] = static_cast<char>(group);
    i += 4;
    o += 3;
  }
}

#if TAVRO_BASE64_X86
// Decodes 32 symbols per step into 24 bytes with AVX2, and stops before the
// first block that holds a byte outside the alphabet. Each byte is classified
// by its high and low nibble: lut_lo[low] has a bit set for every high-nibble
// class in which that low nibble makes an invalid byte, lut_hi[high] names the
// class of the high nibble, so a byte is valid exactly when the two share no
// bit. Bytes of 0x80 and above fall in class 0x10, which every low nibble
// marks invalid.
__attribute__((target("avx2"))) void decode_blocks_avx2(const unsigned char* in, std::size_t n,
                                                        std::size_t& i, char* out, std::size_t& o) {
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What to add to a byte to get its six-bit value, chosen by its high nibble;
  // "/" shares the high nibble of "+" and is moved to entry 1 before the look-up.
  const __m256i lut_roll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2F);
  const __m256i merge_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i merge_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order_bytes =
      _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                       9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);

  while (i + 32 <= n) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(text, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) return;

    const __m256i is_slash = _mm256_cmpeq_epi8(text, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, hi_nibbles));
    const __m256i values = _mm256_add_epi8(text, roll);

    // Six-bit values a b c d become (a << 6 | b) and (c << 6 | d) in 16 bits,
    // then (ab << 12 | cd) in 32 bits; the three low bytes of each 32-bit word
    // are the decoded bytes in reverse order.
    const __m256i pairs = _mm256_maddubs_epi16(values, merge_pairs);
    const __m256i quads = _mm256_madd_epi16(pairs, merge_quads);
    const __m256i packed =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, order_bytes), join_lanes);

    // Exactly 24 bytes are stored, so `out` needs no room beyond the result.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o + 16), _mm256_extracti128_si256(packed, 1));
    i += 32;
    o += 24;
  }
}

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Whether the "=" at in[j], the first "=" of the text, starts valid padding:
// it sits at the third or fourth place of its group, only "=" follows it, and
// the text ends no later than that group does. Short padding is valid here;
// it is the padding fault, found later.
bool padding_starts_at(const unsigned char* in, std::size_t n, std::size_t j) {
  const std::size_t place = j % 4;
  if (place < 2 || n - (j - place) > 4) return false;
  for (std::size_t k = j; k < n; ++k) {
    if (in[k] != kPad) return false;
  }
  return true;
}

// Reads the rest of the text from in[i] on, where i starts a group and all
// before it was decoded, symbol by symbol in document order, and applies the
// rules of the header in their order. Every fault text comes from here.
Result<std::size_t> finish(const unsigned char* in, std::size_t n, std::size_t i, char* out,
                           std::size_t o) {
  std::uint32_t bits = 0;
  std::size_t pending = 0;
  std::size_t j = i;
  for (; j < n; ++j) {
    const unsigned char c = in[j];
    const std::uint8_t value = kSymbolValues[c];
    if (value != kNotASymbol) {
      bits = bits << 6 | value;
      if (++pending == 4) {
        out[o] = static_cast<char>(bits >> 16);
        out[o + 1] = static_cast<char>(bits >> 8);
        out[o + 2] = static_cast<char>(bits);
        o += 3;
        bits = 0;
        pending = 0;
      }
      continue;
    }
    if (c != kPad || !padding_starts_at(in, n, j)) return invalid_symbol(c, j);
    break;
  }

  const std::size_t symbols = j;
  if (pending == 1) return fail("Invalid input length: " + std::to_string(symbols));
  if (n % 4 != 0) return fail("Invalid padding");
  if (pending == 2) {
    if ((bits & 0x0F) != 0) return invalid_last_symbol(in[symbols - 1], symbols - 1);
    out[o++] = static_cast<char>(bits >> 4);
  } else if (pending == 3) {
    if ((bits & 0x03) != 0) return invalid_last_symbol(in[symbols - 1], symbols - 1);
    out[o] = static_cast<char>(bits >> 10);
    out[o + 1] = static_cast<char>(bits >> 2);
    o += 2;
  }
  return o;
}

}  // namespace

std::size_t decoded_size_upper_bound(std::size_t text_len) {
  // Only a text of whole groups decodes, and each group gives at most three
  // bytes; a faulty text never has more than its whole groups written.
  return text_len / 4 * 3;
}

Result<std::size_t> decode_into(std::string_view text, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::size_t o = 0;
#if TAVRO_BASE64_X86
  if (cpu_has_avx2()) decode_blocks_avx2(in, n, i, out, o);
#endif
  decode_groups(in, n, i, out, o);
  return finish(in, n, i, out, o);
}

Result<std::string> decode(std::string_view text) {
  std::string bytes(decoded_size_upper_bound(text.size()), '\0');
  Result<std::size_t> written = decode_into(text, bytes.data());
  if (!written) return std::move(written).take_error();
  bytes.resize(*written);
  return bytes;
}

std::string encode(std::string_view bytes) {
  std::string text;
  text.resize((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  std::size_t o = 0;
  for (std::size_t i = 0; i < whole; i += 3) {
    const std::uint32_t group =
        std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    text[o] = kAlphabet[group >> 18];
    text[o + 1] = kAlphabet[(group >> 12) & 0x3F];
    text[o + 2] = kAlphabet[(group >> 6) & 0x3F];
    text[o + 3] = kAlphabet[group & 0x3F];
    o += 4;
  }
  const std::size_t rest = bytes.size() - whole;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{in[whole]} << 16;
    if (rest == 2) group |= std::uint32_t{in[whole + 1]} << 8;
    text[o] = kAlphabet[group >> 18];
    text[o + 1] = kAlphabet[(group >> 12) & 0x3F];
    text[o + 2] = rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : static_cast<char>(kPad);
    text[o + 3] = static_cast<char>(kPad);
  }
  return text;
}

}  // namespace tavro::base64
