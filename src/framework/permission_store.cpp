/*
 * Keeps permission answers in a map keyed by origin and kind, and mirrors that map in a JSON file.
 * `load` fills the map from the file once; after that, lookups read only the map, while `remember`
 * changes it and rewrites the whole file from `to_text`. `parse` and `to_text` must agree on the
 * format number and on the names in `kStoredNames`, since one reads what the other writes.
 */
#include "framework/permission_store.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <system_error>

#include "core/json.h"
#include "platform/fs.h"

namespace tavro::fw {

namespace fs = std::filesystem;

namespace {

// Written by `to_text` and demanded by `parse`: after a change here, files with the old number are
// refused and their answers no longer load.
constexpr int kFormat = 1;

// Read in both directions, and a kind without a row here is refused by `remember`. Renaming a
// stored name makes `parse` skip the answers filed under the old one.
constexpr std::pair<PermissionKind, std::string_view> kStoredNames[] = {
    {PermissionKind::Notifications, "notifications"},
    {PermissionKind::Geolocation, "geolocation"},
    {PermissionKind::Camera, "camera"},
    {PermissionKind::Microphone, "microphone"},
};

std::optional<PermissionKind> stored_kind(std::string_view name) {
  for (const auto& [kind, stored] : kStoredNames) {
    if (stored == name) return kind;
  }
  return std::nullopt;
}

// Reads the store's text; an error names what is wrong with it.
Result<std::map<std::pair<std::string, PermissionKind>, PermissionAnswer, std::less<>>> parse(
    const std::string& text) {
  std::map<std::pair<std::string, PermissionKind>, PermissionAnswer, std::less<>> answers;
  // With exceptions turned off, malformed text yields a discarded value, which the next line turns
  // into an ordinary failure.
  Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return fail("not a JSON object");
  auto format = document.find("format");
  if (format == document.end() || *format != kFormat) return fail("not format 1");
  auto origins = document.find("origins");
  if (origins == document.end() || !origins->is_object()) return fail("no \"origins\" object");
  for (const auto& [origin, kinds] : origins->items()) {
    // One malformed entry refuses the whole text, so the answers gathered up to that point are
    // dropped and never returned in part.
    if (!kinds.is_object()) return fail("the answers of " + origin + " are no object");
    for (const auto& [name, value] : kinds.items()) {
      const auto kind = stored_kind(name);
      // A permission this version does not ask for may come from a later
      // one; it is left out rather than taken for damage.
      if (!kind) continue;
      if (value == "allow") {
        answers[{origin, *kind}] = PermissionAnswer::Allow;
      } else if (value == "block") {
        answers[{origin, *kind}] = PermissionAnswer::Block;
      } else {
        return fail("the answer of " + origin + " for " + name + " is neither allow nor block");
      }
    }
  }
  return answers;
}

}  // namespace

std::optional<std::string_view> stored_permission_name(PermissionKind kind) {
  for (const auto& [stored, name] : kStoredNames) {
    if (stored == kind) return name;
  }
  return std::nullopt;
}

PermissionStore PermissionStore::load(fs::path file, std::string* damage) {
  PermissionStore store;
  std::error_code error;
  const bool present = fs::exists(fs::symlink_status(file, error));
  // Set before the early return, so that a store whose file is missing still knows where the first
  // `remember` has to write.
  store.file_ = std::move(file);
  if (!present) return store;
  std::ifstream in(*store.file_, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto answers =
      in.bad() ? Result<decltype(store.answers_)>(fail("it cannot be read")) : parse(text);
  if (answers) {
    store.answers_ = std::move(answers).value();
  } else if (damage) {
    *damage = answers.error();
  }
  return store;
}

std::optional<PermissionAnswer> PermissionStore::answer(std::string_view origin,
                                                        PermissionKind kind) const {
  auto found = answers_.find(std::pair(std::string(origin), kind));
  if (found == answers_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::pair<std::string, PermissionAnswer>> PermissionStore::answers_for(
    PermissionKind kind) const {
  std::vector<std::pair<std::string, PermissionAnswer>> found;
  // The map is ordered by origin first, which scatters the answers of one kind and calls for a
  // full pass; the result comes out sorted by origin.
  for (const auto& [key, answer] : answers_) {
    if (key.second == kind) found.emplace_back(key.first, answer);
  }
  return found;
}

std::string PermissionStore::to_text() const {
  Json origins = Json::object();
  for (const auto& [key, answer] : answers_) {
    const auto name = stored_permission_name(key.second);
    if (!name) continue;
    // Indexing creates the origin's object at its first answer; later kinds of the same origin
    // join it.
    origins[key.first][std::string(*name)] = answer == PermissionAnswer::Allow ? "allow" : "block";
  }
  Json document{{"format", kFormat}, {"origins", std::move(origins)}};
  // Invalid UTF-8 in an origin is replaced in the output; the default handler would throw here.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<void> PermissionStore::remember(const std::string& origin, PermissionKind kind,
                                       PermissionAnswer answer) {
  // Checked before the map is touched, so a refused kind leaves no answer in memory either.
  if (!stored_permission_name(kind)) return fail("this permission is never kept");
  answers_[{origin, kind}] = answer;
  // A store without a file has nothing to write, and that counts as success.
  if (!file_) return {};
  // The user's alone, whether it is new or replaces the one before.
  const std::string text = to_text();
  return platform::place_file(
      *file_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
}

}  // namespace tavro::fw
