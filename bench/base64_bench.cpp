// Decoding throughput of our base64 decoder beside OpenSSL's EVP_DecodeBlock
// and libsodium's sodium_base642bin (original variant, padded), on the base64
// text of 16 MiB of random bytes, single-threaded. Each decoder runs several
// times in turn; the medians are printed in MB/s of text read (1 MB = 10^6
// bytes), with the ratios of ours to each of the others.

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/base64.h"
#include "results.h"

namespace {

constexpr std::size_t kBytes = 16u << 20;
constexpr int kRepetitions = 15;

struct Decoder {
  const char* name;
  // Decodes the text into the buffer and returns the bytes it produced.
  std::function<std::size_t(const std::string&, unsigned char*)> run;
  std::vector<double> seconds;
};

using tavro::bench::median;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "base64_bench: %s\n", what);
  std::exit(1);
}

}  // namespace

int main() {
  if (sodium_init() < 0) die("libsodium failed to initialise");

  std::string bytes(kBytes, '\0');
  std::mt19937_64 generator(2024);
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t word = generator();
    std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, bytes.size() - i));
  }
  const std::string text = tavro::base64::encode(bytes);

  std::vector<Decoder> decoders = {
      {"tavro decode_into",
       [](const std::string& t, unsigned char* out) {
         const auto written = tavro::base64::decode_into(t, reinterpret_cast<char*>(out));
         if (!written) die(written.error().c_str());
         return *written;
       },
       {}},
      {"tavro decode",
       [](const std::string& t, unsigned char* out) {
         const auto decoded = tavro::base64::decode(t);
         if (!decoded) die(decoded.error().c_str());
         // Only the first bytes are copied, so that the figure is that of
         // decode() with its own allocation and nothing more.
         std::memcpy(out, decoded->data(), std::min<std::size_t>(64, decoded->size()));
         return decoded->size();
       },
       {}},
      {"OpenSSL EVP_DecodeBlock",
       [](const std::string& t, unsigned char* out) {
         const int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(t.data()),
                                       static_cast<int>(t.size()));
         if (n < 0) die("EVP_DecodeBlock refused the text");
         // EVP_DecodeBlock counts the bytes that the padding stands for.
         const std::size_t pads = static_cast<std::size_t>(std::count(t.end() - 2, t.end(), '='));
         return static_cast<std::size_t>(n) - pads;
       },
       {}},
      {"libsodium sodium_base642bin",
       [](const std::string& t, unsigned char* out) {
         std::size_t written = 0;
         if (sodium_base642bin(out, t.size() / 4 * 3, t.data(), t.size(), nullptr, &written,
                               nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
           die("sodium_base642bin refused the text");
         }
         return written;
       },
       {}},
  };

  std::vector<unsigned char> out(text.size() / 4 * 3 + 64);
  for (Decoder& decoder : decoders) {
    std::fill(out.begin(), out.end(), 0);
    const std::size_t n = decoder.run(text, out.data());
    const std::size_t compared = decoder.name == std::string("tavro decode") ? 64 : kBytes;
    if (n != kBytes || std::memcmp(out.data(), bytes.data(), compared) != 0) {
      die("a decoder gave different bytes");
    }
  }

  // The decoders take turns, so that a slow phase of the machine touches all
  // of them alike.
  for (int rep = 0; rep < kRepetitions; ++rep) {
    for (Decoder& decoder : decoders) {
      const auto start = std::chrono::steady_clock::now();
      const std::size_t n = decoder.run(text, out.data());
      const auto stop = std::chrono::steady_clock::now();
      if (n != kBytes) die("a decoder gave a different length");
      decoder.seconds.push_back(std::chrono::duration<double>(stop - start).count());
    }
  }

  std::printf("base64 decoding of %zu bytes of text (%zu bytes decoded), %d runs each, medians:\n",
              text.size(), kBytes, kRepetitions);
  for (const Decoder& decoder : decoders) {
    std::printf("  %-30s %9.1f MB/s\n", decoder.name,
                static_cast<double>(text.size()) / median(decoder.seconds) / 1e6);
  }
  const double ours = median(decoders[0].seconds);
  const double ours_alloc = median(decoders[1].seconds);
  for (std::size_t k = 2; k < decoders.size(); ++k) {
    std::printf("  decode_into vs %-28s %6.2fx  (decode: %.2fx)\n", decoders[k].name,
                median(decoders[k].seconds) / ours, median(decoders[k].seconds) / ours_alloc);
  }

  const double size = static_cast<double>(text.size());
  const double targets[] = {1.0, 2.0};  // against OpenSSL, against libsodium
  for (std::size_t k = 2; k < decoders.size(); ++k) {
    tavro::bench::record(
        {.section = "base64 decoder (16 MiB)",
         .figure = "decoding throughput",
         .unit = "MB/s",
         .ours = {"tavro::base64::decode_into",
                  tavro::bench::megabytes_per_second(decoders[0].seconds, size)},
         .peer = tavro::bench::Contestant{decoders[k].name, tavro::bench::megabytes_per_second(
                                                                decoders[k].seconds, size)},
         .target = {{"ratio_min", targets[k - 2]}}});
  }
  return 0;
}
