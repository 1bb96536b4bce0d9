#pragma once

// The answers the user gave to the pages' permission prompts, per origin and
// permission, kept in one file of the application's data folder so that they
// outlive the process. Removing the file forgets them all.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "framework/backend.h"

namespace tavro::fw {

// The file in the data folder that keeps the answers.
inline constexpr std::string_view kPermissionFileName = "permissions.json";

enum class PermissionAnswer { Allow, Block };

class PermissionStore {
 public:
  // Answers kept only in memory, for a run whose data folder is unusable.
  PermissionStore() = default;

  // The answers kept in `file`. A file that is missing holds none; one that
  // cannot be read as the store's own (damaged, cut short, written by
  // something else) holds none either, and `damage` says why; the next
  // answer replaces it.
  static PermissionStore load(std::filesystem::path file, std::string* damage = nullptr);

  std::optional<PermissionAnswer> answer(std::string_view origin, PermissionKind kind) const;

  // Keeps the answer in memory at once and writes the whole store to its
  // file: the new file takes the old one's place in one step, so that an
  // interrupted write leaves the earlier answers as they were. The file is
  // the user's alone (mode 0600). The failure names the file and the reason;
  // the answer still holds for this run.
  Result<void> remember(const std::string& origin, PermissionKind kind, PermissionAnswer answer);

  // Every origin that holds an answer for `kind`, with that answer.
  std::vector<std::pair<std::string, PermissionAnswer>> answers_for(PermissionKind kind) const;

  // The store's text, as written to its file.
  std::string to_text() const;

 private:
  std::optional<std::filesystem::path> file_;
  std::map<std::pair<std::string, PermissionKind>, PermissionAnswer, std::less<>> answers_;
};

// The names the file uses for the permissions it keeps; nothing for a
// permission that is never asked for, whose answer is never kept.
std::optional<std::string_view> stored_permission_name(PermissionKind kind);

}  // namespace tavro::fw
