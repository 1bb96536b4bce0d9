// Feeds arbitrary key files, signature files and data to the signature
// check. The input is split at its first two NUL bytes into the text of a
// public-key file, the text of a signature file and the signed data; both
// files are handed over base64-encoded, as the settings and the manifest
// carry them. The whole input is also tried as the base64 texts themselves,
// which exercises the decoder and the UTF-8 check in front of the parser.
//
// Whatever the input, the check must end with success or one of its own
// texts, and the whole check and the piecewise one must agree.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "framework/updater/minisign.h"

namespace {

[[noreturn]] void broken(const char* what, const std::string& text) {
  std::fprintf(stderr, "minisign invariant broken: %s: %s\n", what, text.c_str());
  std::abort();
}

bool known_fault(const std::string& text) {
  for (std::string_view fixed :
       {"Invalid encoding in minisign data", "Unexpected signature algorithm",
        "The signature was created with a different key than the one provided",
        "The signature verification failed"}) {
    if (text == fixed) return true;
  }
  // The decoder's texts and the two "not text" texts.
  return text.starts_with("Invalid ") || text.starts_with("The update signature could not") ||
         text.starts_with("The update public key could not");
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(raw), size);

  auto direct = tavro::fw::update::verify_signature(bytes_of(input), input, input);
  if (!direct && !known_fault(direct.error())) broken("unknown fault", direct.error());

  const std::size_t first = input.find('\0');
  if (first == std::string_view::npos) return 0;
  const std::size_t second = input.find('\0', first + 1);
  if (second == std::string_view::npos) return 0;
  const std::string key = tavro::base64::encode(input.substr(0, first));
  const std::string signature = tavro::base64::encode(input.substr(first + 1, second - first - 1));
  const auto data = bytes_of(input.substr(second + 1));

  auto whole = tavro::fw::update::verify_signature(data, signature, key);
  if (!whole && !known_fault(whole.error())) broken("unknown fault", whole.error());

  auto check = tavro::fw::update::SignatureCheck::start(key, signature);
  if (!check) {
    if (whole.ok() || check.error() != whole.error()) broken("start disagrees", check.error());
    return 0;
  }
  for (std::size_t at = 0; at < data.size(); at += 7) {
    check->update(data.subspan(at, std::min<std::size_t>(7, data.size() - at)));
  }
  auto piecewise = check->finish(data);
  if (piecewise.ok() != whole.ok()) broken("piecewise check disagrees", piecewise.error());
  return 0;
}
