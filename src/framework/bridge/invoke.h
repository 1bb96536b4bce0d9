#pragma once

// One call from a page: which command, with which arguments, from which window
// and page, and the channel that carries its single answer back.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "framework/bridge/acl.h"
#include "framework/bridge/resources.h"
#include "platform/sealed.h"

namespace tavro::fw {

class AppHandle;

enum class Outcome { Resolved, Rejected };

// Answers a page's call exactly once. Safe to use from any thread; the
// transport delivers the answer on the main thread.
class Responder {
 public:
  using Sink = std::function<void(Outcome, std::string json_text)>;

  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(const Json& value) { answer(Outcome::Resolved, value); }
  void reject(const Json& value) { answer(Outcome::Rejected, value); }
  // Answers with the outcome of `result`: its value, or its failure text.
  template <typename T>
  void respond(const Result<T>& result) {
    if (result) {
      resolve(Json(result.value()));
    } else {
      reject(Json(result.error()));
    }
  }
  bool answered() const { return answered_.load(); }

 private:
  void answer(Outcome outcome, const Json& value);

  Sink sink_;
  std::atomic<bool> answered_{false};
};

using ResponderPtr = std::shared_ptr<Responder>;

struct Invoke {
  std::string command;  // exactly as the page sent it
  Json args;            // always an object
  std::string window;   // label of the calling window, as the backend knows it
  std::string webview;  // label of the calling web view
  PageOrigin origin;    // what the engine says about the calling frame
  ResponderPtr reply;
  // Large base64 arguments that came already decoded, beside the JSON text
  // (see Builder::decoded_argument). Before a command runs, the ones it did
  // not declare are put back into `args` as their text.
  std::map<std::string, platform::SealedBytes, std::less<>> decoded;
};

// The decoded bytes of `key` when the page's bridge handed them over that
// way; nullopt when the argument, if any, is still base64 text in `args`.
std::optional<platform::SealedBytes> take_decoded(Invoke& call, std::string_view key);

// Reading named arguments. A missing key or a value of the wrong JSON type is
// refused before the command runs, with a text that names the key and the
// command.
Result<std::string> string_arg(const Invoke& call, std::string_view key);
Result<std::optional<std::string>> optional_string_arg(const Invoke& call, std::string_view key);
Result<std::int64_t> integer_arg(const Invoke& call, std::string_view key);
Result<bool> bool_arg(const Invoke& call, std::string_view key);
// The number of a resource the page holds (see Resources); a negative one is
// refused as an invalid resource id.
Result<Rid> rid_arg(const Invoke& call, std::string_view key);
// The same for arguments a page may leave out (or send as null).
Result<std::optional<std::int64_t>> optional_integer_arg(const Invoke& call, std::string_view key);
Result<std::optional<bool>> optional_bool_arg(const Invoke& call, std::string_view key);

// The refusal of argument `key` for `reason`, in the readers' own form, for
// commands that check more of an argument than its JSON type.
Error invalid_arg(const Invoke& call, std::string_view key, const std::string& reason);
// The same for a value of the wrong kind: "invalid type: <value>, expected
// <expected>".
Error invalid_arg_type(const Invoke& call, std::string_view key, const Json& value,
                       std::string_view expected);

}  // namespace tavro::fw
