/*
 * Delivers a call's single answer to its page and reads the call's named arguments with type
 * checks. The required readers go through one lookup, whose error they pass on unchanged; the
 * optional ones search the arguments themselves, since absence is no error there. Failures come
 * back as values, so a command can return them as its own result. Both kinds read the JSON
 * arguments only, while bytes that came already decoded are taken from a separate map.
 */
#include "framework/bridge/invoke.h"

#include <limits>

namespace tavro::fw {

Responder::~Responder() {
  // A call that nobody answered would leave the page's promise pending
  // forever; say so instead. (`restart` never gets here: the process ends.)
  if (!answered_.load() && sink_) {
    sink_(Outcome::Rejected, Json("the command ended without an answer").dump());
  }
}

void Responder::answer(Outcome outcome, const Json& value) {
  // The exchange lets one caller win when two threads answer at once. After a resolve, a later
  // reject is dropped silently.
  if (answered_.exchange(true)) return;
  // Moving the sink into a local releases what it captured when this function returns, not when
  // the last holder of the responder lets go. A moved-from std::function has an unspecified state,
  // hence the explicit null.
  Sink sink = std::move(sink_);
  sink_ = nullptr;
  // By default dump throws on a string that is not valid UTF-8. At this point the call already
  // counts as answered, so a throw would leave the page without any answer; bad bytes are replaced
  // instead.
  if (sink) sink(outcome, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Error invalid_arg(const Invoke& call, std::string_view key, const std::string& reason) {
  return fail("invalid args `" + std::string(key) + "` for command `" + call.command +
              "`: " + reason);
}

Error invalid_arg_type(const Invoke& call, std::string_view key, const Json& value,
                       std::string_view expected) {
  return invalid_arg(
      call, key,
      "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected));
}

namespace {

std::optional<std::int64_t> as_int64(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  // A number written as 3.0 is held as floating point and ends here, although its value is whole.
  return std::nullopt;
}

// The pointer leads into `call.args`, so it holds only while those arguments stay unchanged. A key
// present with null is found, and then fails the reader's type check.
Result<const Json*> lookup(const Invoke& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end()) {
    return invalid_arg(call, key,
                       "command " + call.command + " missing required key " + std::string(key));
  }
  return &*it;
}

}  // namespace

Result<std::string> string_arg(const Invoke& call, std::string_view key) {
  auto found = lookup(call, key);
  if (!found) return std::move(found).take_error();
  const Json& value = **found;
  if (!value.is_string()) return invalid_arg_type(call, key, value, "a string");
  return value.get<std::string>();
}

Result<std::optional<std::string>> optional_string_arg(const Invoke& call, std::string_view key) {
  auto it = call.args.find(key);
  // Success with an empty optional, distinct from the error that a wrong type gives.
  if (it == call.args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid_arg_type(call, key, *it, "a string");
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::int64_t> integer_arg(const Invoke& call, std::string_view key) {
  auto found = lookup(call, key);
  if (!found) return std::move(found).take_error();
  const Json& value = **found;
  if (auto number = as_int64(value)) return *number;
  return invalid_arg_type(call, key, value, "an integer");
}

Result<Rid> rid_arg(const Invoke& call, std::string_view key) {
  auto rid = integer_arg(call, key);
  if (!rid) return std::move(rid).take_error();
  // Checked before the cast, while the sign can still be seen.
  if (*rid < 0) return fail("resource id " + std::to_string(*rid) + " is invalid");
  return static_cast<Rid>(*rid);
}

Result<std::optional<std::int64_t>> optional_integer_arg(const Invoke& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::optional<std::int64_t>();
  if (auto number = as_int64(*it)) return std::optional<std::int64_t>(*number);
  return invalid_arg_type(call, key, *it, "an integer");
}

Result<std::optional<bool>> optional_bool_arg(const Invoke& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean()) return invalid_arg_type(call, key, *it, "a boolean");
  return std::optional<bool>(it->get<bool>());
}

Result<bool> bool_arg(const Invoke& call, std::string_view key) {
  auto found = lookup(call, key);
  if (!found) return std::move(found).take_error();
  const Json& value = **found;
  if (!value.is_boolean()) return invalid_arg_type(call, key, value, "a boolean");
  return value.get<bool>();
}

std::optional<platform::SealedBytes> take_decoded(Invoke& call, std::string_view key) {
  auto it = call.decoded.find(key);
  if (it == call.decoded.end()) return std::nullopt;
  platform::SealedBytes bytes = std::move(it->second);
  // Erasing the moved-from entry makes a second take of the same key return nullopt rather than
  // emptied bytes.
  call.decoded.erase(it);
  return bytes;
}

}  // namespace tavro::fw
