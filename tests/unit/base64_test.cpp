#include "core/base64.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::base64 {
namespace {

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(byte(generator));
  return bytes;
}

std::string symbol_fault(int byte, std::size_t offset) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

TEST(Base64, KnownVectorsEncodeAndDecode) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\0\0\0", 3), "AAAA"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode(c.bytes), c.text);
    const Result<std::string> decoded = decode(c.text);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

// Every symbol of the alphabet, long enough to go through the widest decoding
// step, must come out with its own six bits.
TEST(Base64, WholeAlphabetDecodesToItsValues) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const Result<std::string> decoded = decode(alphabet + alphabet);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_EQ(decoded->size(), 96u);
  for (std::size_t symbol = 0; symbol < 128; ++symbol) {
    const std::size_t bit = symbol * 6;
    unsigned value = 0;
    for (std::size_t k = 0; k < 6; ++k) {
      const auto byte = static_cast<unsigned char>((*decoded)[(bit + k) / 8]);
      value = value << 1 | ((byte >> (7 - (bit + k) % 8)) & 1u);
    }
    EXPECT_EQ(value, symbol % 64) << "symbol " << symbol;
  }
}

TEST(Base64, FaultTexts) {
  struct Case {
    std::string text;
    std::string fault;
  };
  const Case cases[] = {
      // A space, a line break, the URL-safe symbols and bytes outside ASCII.
      {"AB CDEFG", symbol_fault(32, 2)},
      {"QUJD\n", symbol_fault(10, 4)},
      {"QUJD\r\nQUJD", symbol_fault(13, 4)},
      {"QU-D", symbol_fault(45, 2)},
      {"QU_D", symbol_fault(95, 2)},
      {"QU\xc3\xa9", symbol_fault(195, 2)},
      {std::string("QU\0D", 4), symbol_fault(0, 2)},
      // An invalid symbol comes before any fault of the end of the text.
      {"A!", symbol_fault(33, 1)},
      {"AB!=", symbol_fault(33, 2)},
      // A stray "=" is reported at the first "=", ahead of what follows it.
      {"=", symbol_fault(61, 0)},
      {"==", symbol_fault(61, 0)},
      {"A=", symbol_fault(61, 1)},
      {"A===", symbol_fault(61, 1)},
      {"AA=A", symbol_fault(61, 2)},
      {"AB==C", symbol_fault(61, 2)},
      {"AB=!", symbol_fault(61, 2)},
      {"AA==AA==", symbol_fault(61, 2)},
      {"AA==\n", symbol_fault(61, 2)},
      {"AA===", symbol_fault(61, 2)},
      {"AAA==", symbol_fault(61, 3)},
      {"AAAA=", symbol_fault(61, 4)},
      {"AAAA==", symbol_fault(61, 4)},
      {"AAAA====", symbol_fault(61, 4)},
      // A single symbol in the last group, with no "=" after it.
      {"Q", "Invalid input length: 1"},
      {"AAAAA", "Invalid input length: 5"},
      // Missing or short padding, also when the last symbol has leftover bits.
      {"QUJ", "Invalid padding"},
      {"AA", "Invalid padding"},
      {"AAAAAA", "Invalid padding"},
      {"AA=", "Invalid padding"},
      {"AAAAAA=", "Invalid padding"},
      // Leftover bits of the last symbol.
      {"AB==", "Invalid last symbol 66, offset 1."},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"AAB=", "Invalid last symbol 66, offset 2."},
      {"QUK=", "Invalid last symbol 75, offset 2."},
      {"AAAAAB==", "Invalid last symbol 66, offset 5."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<std::string> decoded = decode(c.text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), c.fault);
  }
}

// Faults are found with their exact offset wherever they fall: in the wide
// blocks, in the groups after them and in the last group.
TEST(Base64, FaultAtEveryOffsetOfALongText) {
  const std::string valid = encode(random_bytes(150, 7));
  ASSERT_EQ(valid.size(), 200u);
  for (std::size_t offset = 0; offset < valid.size(); ++offset) {
    SCOPED_TRACE(offset);
    std::string text = valid;
    text[offset] = ' ';
    EXPECT_EQ(decode(text).error(), symbol_fault(32, offset));
    // An "=" in the very last place is padding, not a stray "=".
    if (offset + 1 == valid.size()) continue;
    text[offset] = '=';
    EXPECT_EQ(decode(text).error(), symbol_fault(61, offset));
  }
}

// Every byte value, at places inside and between the wide blocks.
TEST(Base64, EveryByteValueIsClassified) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string valid = encode(random_bytes(120, 11));
  for (const std::size_t offset : {0, 5, 31, 32, 63, 64, 100, 159}) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string text = valid;
      text[offset] = static_cast<char>(byte);
      const Result<std::string> decoded = decode(text);
      if (alphabet.find(static_cast<char>(byte)) != std::string::npos) {
        EXPECT_TRUE(decoded.ok()) << "byte " << byte << " at " << offset;
      } else if (byte == '=' && offset + 1 == valid.size()) {
        // Padding in the last place: only the bits of the symbol before it matter.
        if (!decoded.ok()) {
          EXPECT_EQ(decoded.error().rfind("Invalid last symbol", 0), 0u);
        }
      } else {
        EXPECT_EQ(decoded.error(), symbol_fault(byte, offset)) << "byte " << byte;
      }
    }
  }
}

// Lengths around every step of the decoder: single groups, the 32-symbol
// blocks, and the tails after them. decode_into must write no byte past the
// size it asks for.
TEST(Base64, RoundTripsOverManyLengths) {
  std::vector<std::size_t> sizes;
  for (std::size_t size = 0; size <= 300; ++size) sizes.push_back(size);
  for (const std::size_t size : {4095u, 4096u, 4097u, 65535u, 65536u, 65537u}) {
    sizes.push_back(size);
  }
  constexpr char kCanary = '\x5a';
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string bytes = random_bytes(size, static_cast<std::uint32_t>(size));
    const std::string text = encode(bytes);
    ASSERT_EQ(text.size(), (size + 2) / 3 * 4);

    const Result<std::string> decoded = decode(text);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    ASSERT_EQ(*decoded, bytes);

    const std::size_t bound = decoded_size_upper_bound(text.size());
    ASSERT_GE(bound, size);
    std::string buffer(bound + 64, kCanary);
    const Result<std::size_t> written = decode_into(text, buffer.data());
    ASSERT_TRUE(written.ok()) << written.error();
    ASSERT_EQ(*written, size);
    EXPECT_EQ(buffer.substr(0, size), bytes);
    EXPECT_EQ(buffer.find_first_not_of(kCanary, bound), std::string::npos);
  }
}

TEST(Base64, FaultyTextsWriteNothingPastTheBound) {
  const std::string text = encode(random_bytes(300, 3)) + "A";
  const std::size_t bound = decoded_size_upper_bound(text.size());
  std::string buffer(bound + 64, '\x5a');
  EXPECT_EQ(decode_into(text, buffer.data()).error(), "Invalid input length: 401");
  EXPECT_EQ(buffer.find_first_not_of('\x5a', bound), std::string::npos);
}

// A large argument is decoded where its text lies: the decoder only writes
// over symbols it has read, and describes a fault by the text as it was.
TEST(Base64, DecodesInPlace) {
  for (const std::size_t size : {0u, 1u, 2u, 3u, 23u, 24u, 25u, 48u, 100u, 4097u, 65537u}) {
    SCOPED_TRACE(size);
    const std::string bytes = random_bytes(size, static_cast<std::uint32_t>(size) + 11);
    std::string buffer = encode(bytes);
    const Result<std::size_t> written = decode_into(buffer, buffer.data());
    ASSERT_TRUE(written.ok()) << written.error();
    ASSERT_EQ(*written, size);
    EXPECT_EQ(buffer.substr(0, size), bytes);
  }
  const std::string long_text = encode(random_bytes(3000, 5));
  for (const std::string& text :
       {long_text + "A", long_text.substr(0, 3000) + " " + long_text.substr(3001),
        long_text.substr(0, long_text.size() - 2) + "B=", long_text + "AB==",
        long_text.substr(0, 2000) + "=" + long_text.substr(2001)}) {
    std::string buffer = text;
    const Result<std::size_t> in_place = decode_into(buffer, buffer.data());
    ASSERT_FALSE(in_place.ok());
    EXPECT_EQ(in_place.error(), decode(text).error());
  }
}

}  // namespace
}  // namespace tavro::base64
