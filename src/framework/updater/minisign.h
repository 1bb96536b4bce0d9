#pragma once

// minisign signatures: the public-key file and the signature file as the
// update settings and the manifest carry them (base64 of the files' text),
// checked with libsodium. Both the pure ("Ed") and the prehashed ("ED",
// BLAKE2b-512) forms are accepted; the prehashed form is hashed piece by
// piece so that a download can be checked while it arrives.

#include <cstdint>
#include <memory>
#include <span>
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

 private:
  struct State;
  explicit SignatureCheck(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The whole check at once.
Result<void> verify_signature(std::span<const std::uint8_t> data,
                              std::string_view signature_base64,
                              std::string_view pubkey_base64);

}  // namespace tavro::fw::update
