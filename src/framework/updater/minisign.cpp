/*
 * Decides whether a set of bytes carries a valid minisign signature made with the configured key,
 * and whether the signed comment names the release on offer. start() decodes both texts into a
 * State the check owns, update() feeds the running hash of the prehashed form, and finish()
 * verifies the content signature, then the global one, and uses the check up.
 * check_release_comment() sees only text, so its answer counts only for a comment whose check has
 * finished with success. verify_signature() runs the three calls in that order over bytes already
 * in memory.
 */
#include "framework/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.h"

namespace tavro::fw::update {

namespace {

// The closing space belongs to both prefixes. What follows the trusted one is, byte for byte, the
// text that the global signature covers.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// The trusted comment of a release: kReleaseMark, version, kReleaseTarget,
// platform key.
constexpr std::string_view kReleaseMark = "tavro-desktop version=";
// The leading space ends the version, so release_comment() and check_release_comment() agree on
// where to split.
constexpr std::string_view kReleaseTarget = " target=";

constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kPublicKeySize = crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureSize = crypto_sign_BYTES;
constexpr std::size_t kHashSize = crypto_generichash_BYTES_MAX;
// These sizes fix the decoded lengths the readers insist on: 2 + 8 + 32 = 42 bytes for a key line,
// 2 + 8 + 64 = 74 for a signature line and 64 for the global signature.
static_assert(kPublicKeySize == 32 && kSignatureSize == 64 && kHashSize == 64);

using KeyId = std::array<std::uint8_t, kKeyIdSize>;
using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

const char* const kInvalidEncoding = "Invalid encoding in minisign data";
const char* const kUnexpectedAlgorithm = "Unexpected signature algorithm";
const char* const kOtherKey =
    "The signature was created with a different key than the one provided";
const char* const kVerificationFailed = "The signature verification failed";

// Pure signs the message bytes themselves; Prehashed signs their 64-byte digest, which is what
// allows checking piece by piece.
enum class Algorithm { Pure, Prehashed };

struct Key {
  KeyId id;
  PublicKey key;
};

struct SignatureFile {
  Algorithm algorithm;
  KeyId key_id;
  Signature signature;
  // Held without its "trusted comment: " prefix, as finish() needs it for the global message.
  std::string trusted_comment;
  Signature global_signature;
};

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Only the second byte's range ever narrows; later bytes may be anything from 0x80 to 0xBF.
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // E0 A0 80 is U+0800, the first character that needs three bytes; a lower second byte would
      // be overlong. ED A0 80 would be U+D800, the first surrogate, so ED stops at 0x9F.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // F0 90 80 80 is U+10000, the first four-byte character, and F4 8F BF BF is U+10FFFF, the
      // last one there is.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop reads past it.
    // The subtraction cannot wrap, since i < n.
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (k == 1 ? (byte < low || byte > high) : (byte < 0x80 || byte > 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

// The file's lines without their line ends. minisign writes "\n" after each
// line; a file that went through a Windows tool may carry "\r\n", and one
// copied by hand may have lost its last line end or gained empty lines at
// the end. All of these read the same.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. Empty lines in the middle are
  // kept and count: "a\r\n\nb\n\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // When the last line has no "\n", end is text.size(), so start lands one past it and the loop
    // ends.
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The base64 line of a minisign file, which must decode to exactly `size`
// bytes.
std::optional<std::string> decode_line(std::string_view line, std::size_t size) {
  auto bytes = base64::decode(line);
  // The exact size is what allows bytes_at() to copy from fixed offsets without checking bounds.
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(*bytes);
}

// Copies N bytes out of the text. The caller must already know that offset + N does not exceed its
// size.
template <std::size_t N>
std::array<std::uint8_t, N> bytes_at(std::string_view bytes, std::size_t offset) {
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), bytes.data() + offset, N);
  return out;
}

// The configured key and the manifest's signature are both base64 of a
// file's text. A text that decodes to something other than text is not such
// a file at all; the message says what was expected and shows what came.
Result<std::string> decode_file(std::string_view base64_text, std::string_view what,
                                std::string_view file) {
  // A base64 failure keeps the decoder's own error; only decoded bytes that are not UTF-8 get the
  // longer message below.
  auto decoded = base64::decode(base64_text);
  if (!decoded) return std::move(decoded).take_error();
  if (!is_utf8(*decoded)) {
    return fail("The " + std::string(what) + " could not be decoded as UTF-8 text; it must be " +
                "valid base64 and must be the contents of the " + std::string(file) +
                " produced by the packaging tool: " + std::string(base64_text));
  }
  return std::move(*decoded);
}

// The decoded second line holds a two-byte mark, the key id at offset 2 and the key at offset 10.
Result<Key> read_public_key(std::string_view base64_text) {
  auto text = decode_file(base64_text, "update public key", "public-key file");
  if (!text) return std::move(text).take_error();
  // Like minisign itself, the first line of a key file is not read: only
  // the signature file's comments are checked.
  const auto lines = lines_of(*text);
  if (lines.size() != 2) return fail(kInvalidEncoding);
  auto bytes = decode_line(lines[1], 2 + kKeyIdSize + kPublicKeySize);
  if (!bytes) return fail(kInvalidEncoding);
  // The key's mark is "Ed" for both signature forms; "ED" occurs only in signatures, so a key that
  // carries it is refused.
  if (bytes->compare(0, 2, "Ed") != 0) return fail(kUnexpectedAlgorithm);
  return Key{bytes_at<kKeyIdSize>(*bytes, 2), bytes_at<kPublicKeySize>(*bytes, 2 + kKeyIdSize)};
}

// Expects four lines: untrusted comment, signature, trusted comment, global signature. The
// signature line is laid out like the key line, with 64 signature bytes from offset 10.
Result<SignatureFile> read_signature(std::string_view base64_text) {
  auto text = decode_file(base64_text, "update signature", "signature file");
  if (!text) return std::move(text).take_error();
  const auto lines = lines_of(*text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return fail(kInvalidEncoding);
  }
  auto bytes = decode_line(lines[1], 2 + kKeyIdSize + kSignatureSize);
  auto global = decode_line(lines[3], kSignatureSize);
  if (!bytes || !global) return fail(kInvalidEncoding);
  SignatureFile file;
  // The two marks differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  if (bytes->compare(0, 2, "Ed") == 0) {
    file.algorithm = Algorithm::Pure;
  } else if (bytes->compare(0, 2, "ED") == 0) {
    file.algorithm = Algorithm::Prehashed;
  } else {
    return fail(kUnexpectedAlgorithm);
  }
  file.key_id = bytes_at<kKeyIdSize>(*bytes, 2);
  file.signature = bytes_at<kSignatureSize>(*bytes, 2 + kKeyIdSize);
  // lines_of() has already dropped any "\r", so a file with Windows line ends yields the same
  // comment bytes that were signed.
  file.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  file.global_signature = bytes_at<kSignatureSize>(*global, 0);
  return file;
}

bool verify(const Signature& signature, const std::uint8_t* message, std::size_t size,
            const PublicKey& key) {
  // libsodium returns 0 for a valid signature and -1 for any other.
  return crypto_sign_verify_detached(signature.data(), message, size, key.data()) == 0;
}

}  // namespace

struct SignatureCheck::State {
  Key key;
  SignatureFile file;
  // Initialised only for the prehashed form; update() and finish() touch it under that same
  // condition.
  crypto_generichash_state hash;
  bool finished = false;
};

SignatureCheck::SignatureCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because unique_ptr needs the complete State to destroy it. A moved-from check
// holds a null state_, which the methods below test for.
SignatureCheck::SignatureCheck(SignatureCheck&&) noexcept = default;
SignatureCheck& SignatureCheck::operator=(SignatureCheck&&) noexcept = default;
SignatureCheck::~SignatureCheck() = default;

Result<SignatureCheck> SignatureCheck::start(std::string_view pubkey_base64,
                                             std::string_view signature_base64) {
  // Safe to call from any thread and any number of times.
  if (sodium_init() < 0) return fail("the signature library could not be initialised");
  auto key = read_public_key(pubkey_base64);
  if (!key) return std::move(key).take_error();
  auto file = read_signature(signature_base64);
  if (!file) return std::move(file).take_error();
  // A matching id proves nothing by itself. It lets a wrong key be reported before any bytes are
  // fed; the proof is left to verify().
  if (key->id != file->key_id) return fail(kOtherKey);

  auto state = std::make_unique<State>();
  state->key = *key;
  state->file = std::move(*file);
  if (state->file.algorithm == Algorithm::Prehashed) {
    // The null pointer and 0 select hashing without a key. The digest length is part of BLAKE2b's
    // setup, so finish() must ask for the same 64 bytes.
    crypto_generichash_init(&state->hash, nullptr, 0, kHashSize);
  }
  return SignatureCheck(std::move(state));
}

void SignatureCheck::update(std::span<const std::uint8_t> piece) {
  // The pure form needs its whole message at once, so its pieces are dropped here and finish()
  // reads `whole` instead.
  if (!state_ || state_->finished || state_->file.algorithm != Algorithm::Prehashed) return;
  crypto_generichash_update(&state_->hash, piece.data(), piece.size());
}

Result<void> SignatureCheck::finish(std::span<const std::uint8_t> whole) {
  if (!state_ || state_->finished) return fail(kVerificationFailed);
  State& s = *state_;
  // Set before the outcome is known, so a failed check cannot be tried again and the hash state is
  // finalised only once.
  s.finished = true;

  bool valid = false;
  // The verdict here covers the bytes given to update(), and `whole` is not looked at. Callers
  // must go on to use those same bytes.
  if (s.file.algorithm == Algorithm::Prehashed) {
    std::array<std::uint8_t, kHashSize> digest;
    crypto_generichash_final(&s.hash, digest.data(), digest.size());
    valid = verify(s.file.signature, digest.data(), digest.size(), s.key.key);
  } else {
    valid = verify(s.file.signature, whole.data(), whole.size(), s.key.key);
  }
  if (!valid) return fail(kVerificationFailed);

  // The global signature covers the signature and the trusted comment, so
  // the comment (with its time stamp and file name) cannot be swapped.
  std::vector<std::uint8_t> global_message(s.file.signature.begin(), s.file.signature.end());
  // The raw 64 signature bytes come first, then the comment. For "tavro-desktop version=1.2.3
  // target=linux-x86_64", 47 characters, the message is 111 bytes.
  global_message.insert(global_message.end(), s.file.trusted_comment.begin(),
                        s.file.trusted_comment.end());
  if (!verify(s.file.global_signature, global_message.data(), global_message.size(), s.key.key)) {
    return fail(kVerificationFailed);
  }
  return {};
}

const std::string& SignatureCheck::trusted_comment() const {
  // Static, so that a moved-from check can still return a valid reference. Otherwise the reference
  // lasts only as long as this check's state.
  static const std::string kNone;
  return state_ ? state_->file.trusted_comment : kNone;
}

// The parts are not checked here; a space in either gives a comment that check_release_comment()
// refuses.
std::string release_comment(std::string_view version, std::string_view platform_key) {
  return std::string(kReleaseMark) + std::string(version) + std::string(kReleaseTarget) +
         std::string(platform_key);
}

Result<void> check_release_comment(std::string_view comment, std::string_view version,
                                   std::span<const std::string> platform_keys,
                                   bool require_release_form) {
  // Only the first platform key is shown in the messages, though any of them is accepted. With no
  // keys at all, no comment in the release form can match.
  const std::string expected =
      "\"" + release_comment(version, platform_keys.empty() ? "" : platform_keys.front()) + "\"";
  if (!comment.starts_with(kReleaseMark)) {
    if (!require_release_form) return {};
    return fail(
        "The signature does not name the version and platform it was made for: its "
        "trusted comment must read " +
        expected);
  }
  // For "1.2.3 target=linux-x86_64" the split is at 5, so the version is "1.2.3" and the key
  // starts at 5 + 8 = 13. Without a target, signed_version takes the whole rest and signed_key
  // stays empty.
  std::string_view rest = comment.substr(kReleaseMark.size());
  const std::size_t split = rest.find(kReleaseTarget);
  const std::string_view signed_version = rest.substr(0, split);
  const std::string_view signed_key = split == std::string_view::npos
                                          ? std::string_view()
                                          : rest.substr(split + kReleaseTarget.size());
  const bool well_formed = split != std::string_view::npos && !signed_version.empty() &&
                           !signed_key.empty() &&
                           signed_version.find(' ') == std::string_view::npos &&
                           signed_key.find(' ') == std::string_view::npos;
  // Versions are compared as text, so "1.2.3" does not match "v1.2.3".
  const bool matches =
      well_formed && signed_version == version &&
      std::find(platform_keys.begin(), platform_keys.end(), signed_key) != platform_keys.end();
  if (matches) return {};
  return fail("The signature was made for another release: its trusted comment reads \"" +
              std::string(comment) + "\", the update offered needs " + expected);
}

// Takes the signature before the key, the reverse of start(); both are string views, so the
// compiler will not notice a swap.
Result<void> verify_signature(std::span<const std::uint8_t> data, std::string_view signature_base64,
                              std::string_view pubkey_base64) {
  auto check = SignatureCheck::start(pubkey_base64, signature_base64);
  if (!check) return std::move(check).take_error();
  // The same bytes go to both calls, because the signature's form decides which of the two reads
  // them.
  check->update(data);
  return check->finish(data);
}

}  // namespace tavro::fw::update
