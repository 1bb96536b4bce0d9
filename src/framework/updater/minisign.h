#pragma once

// minisign signatures: the public-key file and the signature file as the
// update settings and the manifest carry them (base64 of the files' text),
// checked with libsodium. Both the pure ("Ed") and the prehashed ("ED",
// BLAKE2b-512) forms are accepted; the prehashed form is hashed piece by
// piece so that a download can be checked while it arrives.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tavro::fw::update {

class SignatureCheck {
 public:
  // Decodes the key and the signature and compares their key ids; fails
  // with the fixed texts ("Invalid encoding in minisign data", ...).
  static Result<SignatureCheck> start(std::string_view pubkey_base64,
                                      std::string_view signature_base64);

  SignatureCheck(SignatureCheck&&) noexcept;
  SignatureCheck& operator=(SignatureCheck&&) noexcept;
  ~SignatureCheck();

  // Feeds the next piece of the signed bytes, in order.
  void update(std::span<const std::uint8_t> piece);
  // Ends the check. `whole` is every byte fed so far, in one piece; only
  // the pure form reads it again. A check ends once: a second call fails.
  Result<void> finish(std::span<const std::uint8_t> whole);

  // The signature's trusted comment. Vouched for by the key only once
  // finish() has succeeded.
  const std::string& trusted_comment() const;

 private:
  struct State;
  explicit SignatureCheck(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The trusted comment this project's signing writes, which ties a
// signature to one release: "tavro-desktop version=<version>
// target=<platform key>", e.g. "tavro-desktop version=1.2.3
// target=linux-x86_64". The version is written as the manifest's version
// reads once parsed (no leading "v").
std::string release_comment(std::string_view version, std::string_view platform_key);

// Checks a verified signature's trusted comment against the offer it came
// with. A comment in the release form (one that begins with
// "tavro-desktop version=") must be exactly that form and name `version` and
// one of `platform_keys`, the keys the offer's entry was chosen under, so
// that a build signed for one version or platform cannot be offered as
// another. Any other comment passes unless `require_release_form`.
Result<void> check_release_comment(std::string_view comment, std::string_view version,
                                   std::span<const std::string> platform_keys,
                                   bool require_release_form);

// The whole check at once.
Result<void> verify_signature(std::span<const std::uint8_t> data,
                              std::string_view signature_base64,
                              std::string_view pubkey_base64);

}  // namespace tavro::fw::update
