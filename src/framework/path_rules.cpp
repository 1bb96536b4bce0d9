/*
 * Works on paths purely as text and finds the well-known folders of a platform, without touching
 * the file system. Each path function rests on parse(), which splits a path into prefix, root and
 * parts; normalize_parsed() and assemble() put the parts together again. The rules passed in, not
 * the platform the code runs on, decide what separates parts and what a prefix is. Folder lookup
 * turns a number or name into a Directory and reads only the given Environment, so the text of
 * user-dirs.dirs, at the path user_dirs_file() names, has to be in it before resolve_directory()
 * is called.
 */
#include "framework/path_rules.h"

#include <array>
#include <utility>
#include <vector>

namespace tavro::fw::paths {

namespace {

bool is_separator(char c, Rules rules) {
  return c == '/' || (rules == Rules::Windows && c == '\\');
}

char separator(Rules rules) {
  return rules == Rules::Windows ? '\\' : '/';
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A path taken apart: what comes before the parts ("C:", "\\server\share",
// nothing), whether a root separator follows it, and the parts as written.
struct Parsed {
  std::string prefix;
  bool share = false;  // a share or device prefix, which is always rooted
  bool rooted = false;
  // Views into the path given to parse(), whose text has to outlive this struct and stay
  // unchanged. The prefix is a copy, since its slashes are rewritten.
  std::vector<std::string_view> parts;
};

Parsed parse(std::string_view path, Rules rules) {
  Parsed parsed;
  std::string_view rest = path;
  const auto sep = [rules](char c) { return is_separator(c, rules); };
  if (rules == Rules::Windows) {
    // Exactly two separators start a share; with three or more the path is an ordinary rooted one,
    // and the extra separators vanish as empty parts.
    if (rest.size() >= 3 && sep(rest[0]) && sep(rest[1]) && !sep(rest[2])) {
      // "\\server\share" or a device ("\\?\C:", "\\.\pipe"): the two parts
      // after the doubled separator belong to the prefix.
      std::size_t end = 2;
      for (int part = 0; part < 2 && end < rest.size(); ++part) {
        if (part == 1) ++end;  // the separator between server and share
        while (end < rest.size() && !sep(rest[end])) ++end;
      }
      // For "//server/share/x" `end` is 14, which makes the prefix "\\server\share" and leaves
      // "/x" for the parts.
      std::string prefix(rest.substr(0, end));
      for (char& c : prefix) {
        if (c == '/') c = '\\';
      }
      parsed.prefix = std::move(prefix);
      parsed.share = true;
      // Rooted even when nothing follows the share, so ".." can never climb out of it and head()
      // always adds the separator.
      parsed.rooted = true;
      rest.remove_prefix(end);
    } else if (rest.size() >= 2 && is_letter(rest[0]) && rest[1] == ':') {
      parsed.prefix = std::string(rest.substr(0, 2));
      rest.remove_prefix(2);
    }
  }
  // Looked at after the drive is removed: "C:\x" is rooted, while "C:x" is relative to the drive's
  // working folder.
  if (!parsed.share && !rest.empty() && sep(rest[0])) parsed.rooted = true;
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !sep(rest[end])) ++end;
    // Empty parts are dropped, so doubled and trailing separators disappear: "a//b/" has the parts
    // "a" and "b".
    if (end > 0) parsed.parts.push_back(rest.substr(0, end));
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
  }
  return parsed;
}

std::string head(const Parsed& parsed, Rules rules) {
  std::string text = parsed.prefix;
  if (parsed.rooted) text += separator(rules);
  return text;
}

std::string assemble(const Parsed& parsed, const std::vector<std::string_view>& parts,
                     Rules rules) {
  std::string text = head(parsed, rules);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator(rules);
    text += parts[i];
  }
  // A relative path whose parts cancel out, such as "a/..", is the current folder, not an empty
  // string.
  if (text.empty()) return ".";
  // A drive without a root or parts ("C:") names the drive's working folder.
  if (parts.empty() && !parsed.rooted && !parsed.prefix.empty()) text += '.';
  return text;
}

std::string normalize_parsed(const Parsed& parsed, Rules rules) {
  std::vector<std::string_view> kept;
  for (std::string_view part : parsed.parts) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it unless that is itself a kept "..". So "a/../../b"
      // becomes "../b", while "/a/../../b" becomes "/b" because the root absorbs the second one.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
        continue;
      }
      if (parsed.rooted) continue;  // above the root is the root
    }
    kept.push_back(part);
  }
  return assemble(parsed, kept, rules);
}

std::string_view last_part(std::string_view path, Rules rules) {
  Parsed parsed = parse(path, rules);
  // The view points into the text of `path`, not into the local Parsed, so it stays valid after
  // the return.
  return parsed.parts.empty() ? std::string_view() : parsed.parts.back();
}

}  // namespace

bool is_absolute(std::string_view path, Rules rules) {
  Parsed parsed = parse(path, rules);
  if (rules == Rules::Posix) return parsed.rooted;
  // On Windows a root alone is not enough: "\temp" still depends on the current drive, and
  // "C:temp" on that drive's working folder.
  return parsed.share || (parsed.rooted && !parsed.prefix.empty());
}

std::string normalize(std::string_view path, Rules rules) {
  return normalize_parsed(parse(path, rules), rules);
}

// A later part that begins with a separator does not start over, as it does in resolve(): "a" and
// "/b" give "a/b". Empty parts are skipped, and with nothing left the result is ".".
std::string join(std::span<const std::string> parts, Rules rules) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += separator(rules);
    joined += part;
  }
  return normalize(joined, rules);
}

std::string resolve(std::span<const std::string> parts, std::string_view base, Rules rules) {
  // The parts apply from left to right on top of `base`; the result is absolute only if `base` or
  // one of the parts is.
  std::string resolved(base);
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    // An absolute part discards everything gathered so far, `base` included.
    if (is_absolute(part, rules)) {
      resolved = part;
      continue;
    }
    Parsed parsed = parse(part, rules);
    // Parsed anew for each part, since an earlier one may have moved the path to another drive.
    Parsed current = parse(resolved, rules);
    if (rules == Rules::Windows && parsed.rooted) {
      // "\temp": the root of the drive the path is on so far.
      resolved = current.prefix + part;
    } else if (rules == Rules::Windows && !parsed.prefix.empty()) {
      // "D:temp": below the working folder when that is on the same drive,
      // else below the drive's root.
      const bool same =
          current.prefix.size() == 2 && (current.prefix[0] | 0x20) == (parsed.prefix[0] | 0x20);
      // Shares were caught as absolute above, so the prefix here is a drive, a letter and a colon,
      // and two characters are removed.
      std::string rest(part.substr(2));
      // On "C:\work", "c:temp" gives "C:\work\temp" and "D:temp" gives "D:\temp". The comparison
      // sets bit 0x20 on both letters, which makes it ignore case.
      resolved = same ? resolved + separator(rules) + rest : parsed.prefix + "\\" + rest;
    } else {
      resolved += separator(rules);
      resolved += part;
    }
  }
  return normalize(resolved, rules);
}

std::string dirname(std::string_view path, Rules rules) {
  Parsed parsed = parse(path, rules);
  // A path without parts is its own parent: "/" stays "/", and an empty path gives ".".
  if (parsed.parts.empty()) return assemble(parsed, {}, rules);
  // Only the last part is dropped and nothing is normalized: the parent of "a/../b" is "a/..", and
  // a trailing separator makes no difference.
  std::vector<std::string_view> parts(parsed.parts.begin(), parsed.parts.end() - 1);
  if (parts.empty() && !parsed.rooted && parsed.prefix.empty()) return ".";
  return assemble(parsed, parts, rules);
}

std::string extname(std::string_view path, Rules rules) {
  std::string_view name = last_part(path, rules);
  const std::size_t dot = name.rfind('.');
  // A dot at the start marks a hidden file rather than an extension, so ".profile" has none. For
  // "a.tar.gz" the result is "gz", without the dot.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
  return std::string(name.substr(dot + 1));
}

std::string basename(std::string_view path, std::string_view suffix, Rules rules) {
  std::string_view name = last_part(path, rules);
  // The name must be longer than the suffix, so that a file called just ".txt" does not become an
  // empty name when ".txt" is removed.
  if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix)) {
    name.remove_suffix(suffix.size());
  }
  return std::string(name);
}

namespace {

// The order is the numbering: the entry at index i belongs to the Directory value i + 1, from
// "Audio" at 1 to "Template" at 23. An entry inserted in the middle would shift the numbers after
// it.
constexpr std::array<std::string_view, 23> kDirectoryNames = {
    "Audio",  "Cache",   "Config",     "Data", "LocalData", "Document", "Download",     "Picture",
    "Public", "Video",   "Resource",   "Temp", "AppConfig", "AppData",  "AppLocalData", "AppCache",
    "AppLog", "Desktop", "Executable", "Font", "Home",      "Runtime",  "Template",
};

}  // namespace

std::optional<Directory> directory_from_number(std::int64_t number) {
  // Checked before the cast, so 0, negative numbers and 24 name no folder.
  if (number < 1 || number > static_cast<std::int64_t>(kDirectoryNames.size())) {
    return std::nullopt;
  }
  return static_cast<Directory>(number);
}

std::optional<Directory> directory_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kDirectoryNames.size(); ++i) {
    if (kDirectoryNames[i] == name) return static_cast<Directory>(i + 1);
  }
  return std::nullopt;
}

std::string_view directory_name(Directory directory) {
  // Expects a value from 1 to 23, as the two lookups above return; there is no range check here.
  return kDirectoryNames[static_cast<std::size_t>(directory) - 1];
}

namespace {

// An environment variable that names a folder: set, and absolute (a relative
// value is ignored, as the XDG base directories ask).
std::optional<std::string> folder_variable(const Environment& environment, std::string_view name) {
  // Without a lookup function every variable counts as unset.
  if (!environment.variable) return std::nullopt;
  auto value = environment.variable(name);
  // An unusable value is treated like a missing one, so callers go on to their default folder or
  // their error.
  if (!value || value->empty() || !is_absolute(*value, environment.rules)) return std::nullopt;
  return normalize(*value, environment.rules);
}

std::string below(const std::string& folder, std::initializer_list<std::string_view> parts,
                  Rules rules) {
  std::vector<std::string> all{folder};
  for (std::string_view part : parts) all.emplace_back(part);
  // join() also normalizes: "/home/u" with ".local" and "share" gives "/home/u/.local/share".
  return join(all, rules);
}

// One value of user-dirs.dirs: "$HOME/Música" or "/absolute", in double
// quotes, with backslash escapes. Anything else names no folder.
std::optional<std::string> user_dir_value(std::string_view quoted, const std::string& home) {
  // The length test comes first because a lone quote would match as both the opening and the
  // closing one.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string value;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    // The character after a backslash is taken as it is, so an escaped quote belongs to the value
    // and does not reach the test below.
    if (quoted[i] == '\\' && i + 1 < quoted.size()) {
      value += quoted[++i];
    } else if (quoted[i] == '"') {
      return std::nullopt;
    } else {
      value += quoted[i];
    }
  }
  if (value == "$HOME") return home;
  // substr(5) removes "$HOME" and keeps the slash: with home "/home/u", "$HOME/Música" becomes
  // "/home/u/Música".
  if (value.starts_with("$HOME/")) return normalize(home + value.substr(5), Rules::Posix);
  if (value.starts_with('/')) return normalize(value, Rules::Posix);
  return std::nullopt;
}

// The user folder `key` ("DOWNLOAD") as user-dirs.dirs names it.
std::optional<std::string> user_dir(const Environment& environment, std::string_view key,
                                    const std::string& home) {
  if (!environment.user_dirs) return std::nullopt;
  const std::string wanted = "XDG_" + std::string(key) + "_DIR";
  // Replaced only by a line whose value can be used; a later broken line for the same folder
  // leaves the earlier value standing.
  std::optional<std::string> found;
  std::string_view text = *environment.user_dirs;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The text moves past the line before any `continue` below, so a skipped line cannot be read
    // again forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The carriage return goes too: in a file with CRLF line ends it would stand after the closing
    // quote and make user_dir_value() refuse the value.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    // The name has to fill everything before "=", so "XDG_DOWNLOAD_DIR =" with a space does not
    // match.
    if (equals == std::string_view::npos || line.substr(0, equals) != wanted) continue;
    // The last line that names the folder counts, as when the shell reads it.
    if (auto value = user_dir_value(line.substr(equals + 1), home)) found = std::move(value);
  }
  return found;
}

Error no_folder(Directory directory, std::string_view reason) {
  return fail("the folder " + std::string(directory_name(directory)) +
              " is unknown here: " + std::string(reason));
}

Result<std::string> resolve_posix(Directory directory, const Environment& environment) {
  constexpr Rules rules = Rules::Posix;
  // Temp, Resource and Runtime are settled before HOME is read, so they do not depend on it.
  if (directory == Directory::Temp) return normalize(environment.temporary, rules);
  if (directory == Directory::Resource) {
    return no_folder(directory, "the application keeps its resources inside its executable");
  }
  if (directory == Directory::Runtime) {
    if (auto runtime = folder_variable(environment, "XDG_RUNTIME_DIR")) return *runtime;
    return no_folder(directory, "XDG_RUNTIME_DIR is not set");
  }
  auto home = folder_variable(environment, "HOME");
  // From here on a missing HOME fails the lookup, even for a folder whose own variable is set,
  // since the defaults below all start from *home.
  if (!home) return no_folder(directory, "the home folder (HOME) is not set");

  // The variable wins when it holds an absolute path; otherwise the default parts are placed below
  // the home folder.
  const auto base = [&](std::string_view variable, std::initializer_list<std::string_view> dflt) {
    if (auto chosen = folder_variable(environment, variable)) return *chosen;
    return below(*home, dflt, rules);
  };
  const std::string config = base("XDG_CONFIG_HOME", {".config"});
  const std::string data = base("XDG_DATA_HOME", {".local", "share"});
  const std::string cache = base("XDG_CACHE_HOME", {".cache"});
  const std::string& id = environment.identifier;
  // A user folder: the variable of the same name when it is set (as for
  // the saved downloads), else user-dirs.dirs, else its usual name.
  const auto user = [&](std::string_view key, std::string_view usual) {
    if (auto chosen = folder_variable(environment, "XDG_" + std::string(key) + "_DIR")) {
      return *chosen;
    }
    if (auto listed = user_dir(environment, key, *home)) return *listed;
    return below(*home, {usual}, rules);
  };

  switch (directory) {
    case Directory::Home:
      return *home;
    case Directory::Config:
      return config;
    case Directory::Data:
    // The XDG folders make no difference between roaming and local data, so both names share one
    // folder, as AppData and AppLocalData do.
    case Directory::LocalData:
      return data;
    case Directory::Cache:
      return cache;
    case Directory::AppConfig:
      return below(config, {id}, rules);
    case Directory::AppData:
    case Directory::AppLocalData:
      return below(data, {id}, rules);
    case Directory::AppCache:
      return below(cache, {id}, rules);
    case Directory::AppLog:
      // The logs lie inside the application's data folder, so removing that folder removes them as
      // well.
      return below(data, {id, "logs"}, rules);
    case Directory::Font:
      return below(data, {"fonts"}, rules);
    case Directory::Executable:
      return base("XDG_BIN_HOME", {".local", "bin"});
    case Directory::Audio:
      return user("MUSIC", "Music");
    case Directory::Desktop:
      return user("DESKTOP", "Desktop");
    case Directory::Document:
      return user("DOCUMENTS", "Documents");
    case Directory::Download:
      return user("DOWNLOAD", "Downloads");
    case Directory::Picture:
      return user("PICTURES", "Pictures");
    case Directory::Public:
      return user("PUBLICSHARE", "Public");
    case Directory::Template:
      return user("TEMPLATES", "Templates");
    case Directory::Video:
      return user("VIDEOS", "Videos");
    // Reached by the folders settled before the switch and by values outside the enumeration.
    default:
      break;
  }
  return no_folder(directory, "no such folder");
}

// Windows names its folders in the environment of every process; a folder
// that the user moved elsewhere (Downloads on another drive) is not seen
// this way.
Result<std::string> resolve_windows(Directory directory, const Environment& environment) {
  constexpr Rules rules = Rules::Windows;
  if (directory == Directory::Temp) return normalize(environment.temporary, rules);
  if (directory == Directory::Resource) {
    return no_folder(directory, "the application keeps its resources inside its executable");
  }
  if (directory == Directory::Runtime || directory == Directory::Executable) {
    return no_folder(directory, "Windows has no such folder");
  }
  // The failure names the variable that was missing, and under() passes it on unchanged.
  const auto variable = [&](std::string_view name) -> Result<std::string> {
    if (auto value = folder_variable(environment, name)) return *value;
    return no_folder(directory, std::string(name) + " is not set");
  };
  const std::string& id = environment.identifier;
  const auto under = [&](std::string_view name,
                         std::initializer_list<std::string_view> parts) -> Result<std::string> {
    auto folder = variable(name);
    if (!folder) return folder;
    return below(*folder, parts, rules);
  };
  switch (directory) {
    case Directory::Home:
      return variable("USERPROFILE");
    case Directory::Config:
    // Config and Data go to the roaming profile (APPDATA), LocalData and Cache to the folder that
    // stays on the machine (LOCALAPPDATA).
    case Directory::Data:
      return variable("APPDATA");
    case Directory::LocalData:
    case Directory::Cache:
      return variable("LOCALAPPDATA");
    case Directory::AppConfig:
    case Directory::AppData:
      return under("APPDATA", {id});
    case Directory::AppLocalData:
    // AppLocalData and AppCache are the same folder on Windows, and the logs lie inside it. Code
    // that clears the cache by deleting this folder would delete local data and logs too.
    case Directory::AppCache:
      return under("LOCALAPPDATA", {id});
    case Directory::AppLog:
      return under("LOCALAPPDATA", {id, "logs"});
    case Directory::Font:
      return under("LOCALAPPDATA", {"Microsoft", "Windows", "Fonts"});
    case Directory::Template:
      return under("APPDATA", {"Microsoft", "Windows", "Templates"});
    case Directory::Public:
      return variable("PUBLIC");
    case Directory::Audio:
      return under("USERPROFILE", {"Music"});
    case Directory::Desktop:
      return under("USERPROFILE", {"Desktop"});
    case Directory::Document:
      return under("USERPROFILE", {"Documents"});
    case Directory::Download:
      return under("USERPROFILE", {"Downloads"});
    case Directory::Picture:
      return under("USERPROFILE", {"Pictures"});
    case Directory::Video:
      return under("USERPROFILE", {"Videos"});
    default:
      break;
  }
  return no_folder(directory, "no such folder");
}

}  // namespace

Result<std::string> resolve_directory(Directory directory, const Environment& environment) {
  // The choice follows the rules in the environment, so either platform's folders can be worked
  // out on the other.
  return environment.rules == Rules::Windows ? resolve_windows(directory, environment)
                                             : resolve_posix(directory, environment);
}

std::optional<std::string> user_dirs_file(const Environment& environment) {
  // The same choice as for the Config folder in resolve_posix(): XDG_CONFIG_HOME, else ".config"
  // below the home folder. The two have to stay in step. Only the path is built here; whether the
  // file exists is not checked.
  if (auto config = folder_variable(environment, "XDG_CONFIG_HOME")) {
    return below(*config, {"user-dirs.dirs"}, environment.rules);
  }
  auto home = folder_variable(environment, "HOME");
  if (!home) return std::nullopt;
  return below(*home, {".config", "user-dirs.dirs"}, environment.rules);
}

}  // namespace tavro::fw::paths
