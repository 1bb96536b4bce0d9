// Feeds arbitrary request bodies to the readers that guard the JSON library:
// the call arguments (with their cut-out of one long string) and the update
// service's response bodies. Each guard reads the raw text before anything
// recursive touches it, so each must judge a valid JSON text exactly by the
// nesting it is written with (which its parsed value can fall short of, see
// TextDepth), and the cut-out must give exactly the value the JSON library
// gives for the whole text.
//
// Long strings are what the cut-out is for, and a fuzzer does not write
// 64 KiB runs by itself: the bytes 0x01 and 0x02, which may not stand raw in
// JSON anyway, each stand for 32 KiB of "A" or "B".

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "framework/bridge/call_arguments.h"
#include "framework/updater/http.h"

namespace {

constexpr std::size_t kRun = 32 * 1024;
constexpr int kMaxRuns = 4;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "JSON guard invariant broken: %s\n", what);
  std::abort();
}

std::string expand(std::string_view input) {
  std::string text;
  int runs = 0;
  for (const char c : input) {
    if ((c == '\x01' || c == '\x02') && runs < kMaxRuns) {
      text.append(kRun, c == '\x01' ? 'A' : 'B');
      ++runs;
    } else {
      text.push_back(c);
    }
  }
  return text;
}

// How deep arrays and objects nest in the JSON text, as written: the
// library's own reader, without building a value. It is the guards' measure,
// which a parsed value can fall short of: of a key written twice, the value
// keeps only the last, however deep the first one nests.
class TextDepth : public nlohmann::json_sax<tavro::Json> {
 public:
  std::size_t deepest = 0;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool open() {
    deepest = std::max(deepest, ++depth_);
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

std::size_t depth_of_text(const std::string& text) {
  TextDepth reader;
  tavro::Json::sax_parse(text, &reader);
  return reader.deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = expand({reinterpret_cast<const char*>(data), size});
  const tavro::Json whole = tavro::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // The library ends a text at a NUL byte, where the guards read on: the
  // call path refuses any text that holds one.
  if (text.find('\0') != std::string::npos) {
    if (tavro::fw::read_call_arguments(text)) broken("a text with a NUL byte admitted");
    return 0;
  }
  const bool valid = !whole.is_discarded();
  const std::size_t depth = valid ? depth_of_text(text) : 0;

  // On a valid text the call guard counts exactly the nesting it is written
  // with.
  if (valid) {
    if (tavro::fw::nests_deeper_than(text, depth)) broken("call guard counts too deep");
    if (depth > 0 && !tavro::fw::nests_deeper_than(text, depth - 1)) {
      broken("call guard counts too shallow");
    }
  }

  // Values are compared only where comparing (which recurses) is safe.
  const bool shallow = !tavro::fw::nests_deeper_than(text, tavro::fw::kMaxArgumentDepth);
  if (shallow && !text.empty()) {
    const tavro::Json cut = tavro::fw::parse_call_arguments(text);
    if (cut.is_discarded() != !valid) broken("cut-out parse disagrees on validity");
    if (valid && cut != whole) broken("cut-out parse gives another value");
  }

  auto args = tavro::fw::read_call_arguments(text);
  const bool admissible =
      (text.empty() || (valid && whole.is_object())) && depth <= tavro::fw::kMaxArgumentDepth;
  if (args.ok() != admissible) broken("call arguments admitted wrongly");
  if (args.ok() && !tavro::nesting_at_most(*args, tavro::fw::kMaxArgumentDepth)) {
    broken("admitted call arguments nest too deep");
  }

  auto body = tavro::fw::update::http::decode_json(text);
  if (body.ok()) {
    if (!valid || !tavro::nesting_at_most(*body, 128)) broken("response body admitted wrongly");
    if (*body != whole) broken("response body decoded to another value");
  } else if (valid && depth <= 128 && text.size() < 10'000) {
    // Too few characters for 10,000 members: only the depth could refuse it.
    broken("a shallow valid response body was refused");
  }
  return 0;
}
