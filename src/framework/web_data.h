#pragma once

// Where the web view keeps its data (cookies, local storage, IndexedDB, the
// HTTP cache, HSTS, service workers): one pair of folders per application,
// named by its identifier, so that two builds with different identifiers
// never share a cookie. The window layer hands these folders to the engine;
// everything about choosing, making and moving them lives here.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace tavro::fw {

struct WebDataFolders {
  std::filesystem::path data;   // $XDG_DATA_HOME/<name>
  std::filesystem::path cache;  // $XDG_CACHE_HOME/<name>
};

// The file in the data folder that keeps cookies with a lifetime.
inline constexpr std::string_view kCookieFileName = "cookies.sqlite";

using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The folder `name` of an application under one of the user's homes: the
// value of `variable` when it is an absolute path, else `fallback` under
// $HOME (as for the data home, XDG_DATA_HOME or ~/.local/share). `kind`
// names the folder in the failure when `name` is not a single plain folder
// name; it also fails when no home folder is known.
Result<std::filesystem::path> user_folder(std::string_view name, std::string_view kind,
                                          const EnvironmentLookup& lookup,
                                          const std::string& variable,
                                          const std::filesystem::path& fallback);

// The folders for `name` under the user's data and cache homes:
// $XDG_DATA_HOME and $XDG_CACHE_HOME when they are absolute paths, else
// ~/.local/share and ~/.cache. Fails when `name` is not a single plain folder
// name, or when no home folder is known.
Result<WebDataFolders> web_data_folders(std::string_view name, const EnvironmentLookup& lookup);

// What moving a former folder into its new place came to.
enum class FolderMove {
  nothing_to_move,  // no former folder
  moved,
  left_alone,  // the new folder already holds data; the former one stays as it is
};

// Renames `from` to `to`: the system's rename, a seam for tests.
using Rename = std::function<std::error_code(const std::filesystem::path& from,
                                             const std::filesystem::path& to)>;
std::error_code system_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves the folder `from` into `to` once, without loss. `to` itself stays
// (the running shell's instance is already in it; made with mode 0700 when
// missing): `from` is renamed into it as `.moving-in`, which the system
// does whole or not at all, and then each of its entries into `to`, a step
// that the next call finishes when this one is cut short. Across file
// systems `from` is first copied into `.copying-in` there, the copy
// compared with the original and renamed to `.moving-in`, and only then the
// original removed: a copy cut short leaves the untouched original (and a
// staging folder, thrown away and copied afresh next time). A `to` that
// holds data (anything but the instance's files) is never written into. A
// `from` that is a link or not this user's is refused and left as it is.
Result<FolderMove> move_folder(const std::filesystem::path& from, const std::filesystem::path& to,
                               const Rename& rename = system_rename);

// Makes the data and cache folders ready: the data of `former` (the folders
// of an earlier version) moved in when there is any and the new folders are
// still empty, both folders present with mode 0700 and the cookie file with
// mode 0600. A folder or cookie file that is a link, another user's, or (the
// cookie file) a second name of another file is refused, never followed.
// The failure names the folder and the system's reason.
Result<void> prepare_web_data(const WebDataFolders& folders,
                              const std::optional<WebDataFolders>& former);

}  // namespace tavro::fw
