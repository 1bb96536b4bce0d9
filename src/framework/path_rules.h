#pragma once

// Path texts taken apart and put together by the rules of a platform, and the
// folders a desktop program has. Nothing here reads the disk: every function
// works on the texts it is given, and the folders are resolved from an
// environment that the caller gathers.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tavro::fw::paths {

// POSIX: "/" separates, a path that begins with it is absolute. Windows: "\"
// and "/" both separate ("\" is written), a drive ("C:") or a share
// ("\\server\share") comes first, and only a path with a drive and a root or
// a share is absolute ("\temp" and "C:temp" are not).
enum class Rules { Posix, Windows };
#ifdef _WIN32
inline constexpr Rules kNativeRules = Rules::Windows;
#else
inline constexpr Rules kNativeRules = Rules::Posix;
#endif

bool is_absolute(std::string_view path, Rules rules);
// "." and empty parts dropped, ".." taken back where a part precedes it (at
// the root it stays at the root), separators made single and the platform's
// own; no separator at the end except the root's. An empty path is ".".
std::string normalize(std::string_view path, Rules rules);
// The parts one after the other (an absolute part does not start afresh),
// normalized. Empty parts are skipped; nothing at all is ".".
std::string join(std::span<const std::string> parts, Rules rules);
// The absolute path that the parts name from `base` (the working folder):
// each absolute part starts afresh; normalized. On Windows a part with a root
// but no drive takes the drive of what precedes it.
std::string resolve(std::span<const std::string> parts, std::string_view base, Rules rules);
// The path without its last part (separators at the end ignored): "/a/b" is
// "/a", "a" is ".", "/" is "/".
std::string dirname(std::string_view path, Rules rules);
// The extension of the last part, without its dot: "a.tar.gz" is "gz"; a name
// without one, or one that only begins with a dot (".bashrc"), gives "".
std::string extname(std::string_view path, Rules rules);
// The last part; when it ends with `suffix` and is more than it, without it.
std::string basename(std::string_view path, std::string_view suffix, Rules rules);

// The folders that pages may ask for, by the numbers the page API sends.
enum class Directory : int {
  Audio = 1,
  Cache = 2,
  Config = 3,
  Data = 4,
  LocalData = 5,
  Document = 6,
  Download = 7,
  Picture = 8,
  Public = 9,
  Video = 10,
  Resource = 11,
  Temp = 12,
  AppConfig = 13,
  AppData = 14,
  AppLocalData = 15,
  AppCache = 16,
  AppLog = 17,
  Desktop = 18,
  Executable = 19,
  Font = 20,
  Home = 21,
  Runtime = 22,
  Template = 23,
};
// The folder a page names by number (1 to 23) or by name ("AppData").
std::optional<Directory> directory_from_number(std::int64_t number);
std::optional<Directory> directory_from_name(std::string_view name);
std::string_view directory_name(Directory directory);

// What the folders are resolved from.
struct Environment {
  Rules rules = kNativeRules;
  // The value of an environment variable, or nothing when it is not set.
  std::function<std::optional<std::string>(std::string_view name)> variable;
  // The text of the user's "user-dirs.dirs" (the XDG user folders), if any.
  std::optional<std::string> user_dirs;
  // The operating system's temporary folder.
  std::string temporary;
  // The application identifier, which names the application's own folders.
  std::string identifier;
};

// The folder, or the reason it has none here.
Result<std::string> resolve_directory(Directory directory, const Environment& environment);

// Where the user's "user-dirs.dirs" lies: in $XDG_CONFIG_HOME, else in
// ~/.config; nothing without a home.
std::optional<std::string> user_dirs_file(const Environment& environment);

}  // namespace tavro::fw::paths
