#include "framework/web_data.h"

#include <cerrno>
#include <fstream>
#include <vector>

#include "platform/fs.h"

namespace tavro::fw {

namespace fs = std::filesystem;

namespace {

Error folder_failure(const fs::path& path, const std::error_code& error) {
  return fail(platform::path_to_text(path) + ": " + error.message());
}

// The home for one kind of data: the variable's value when it is an absolute
// path (a relative one is to be ignored), else the fallback under $HOME.
Result<fs::path> base_folder(const EnvironmentLookup& lookup, const std::string& variable,
                             const fs::path& fallback) {
  if (auto value = lookup(variable); value && !value->empty()) {
    fs::path path = platform::path_from_text(*value);
    if (path.is_absolute()) return path;
  }
  auto home = lookup("HOME");
  if (!home || home->empty() || !platform::path_from_text(*home).is_absolute()) {
    return fail("no home folder is known (" + variable + " and HOME are not set)");
  }
  return platform::path_from_text(*home) / fallback;
}

bool holds_anything(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) return false;
  if (!fs::is_directory(status)) return true;
  return !fs::is_empty(path, error) || error;
}

std::string read_whole(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Whether the tree at `copy` holds what the tree at `original` holds: the
// same names, kinds, link targets and bytes.
bool same_tree(const fs::path& original, const fs::path& copy) {
  std::error_code error;
  std::size_t entries = 0;
  for (fs::recursive_directory_iterator it(original, error), end; !error && it != end;
       it.increment(error)) {
    ++entries;
    const fs::path twin = copy / it->path().lexically_relative(original);
    const fs::file_status status = it->symlink_status(error);
    const fs::file_status twin_status = fs::symlink_status(twin, error);
    if (error || status.type() != twin_status.type()) return false;
    if (fs::is_symlink(status)) {
      if (fs::read_symlink(it->path(), error) != fs::read_symlink(twin, error) || error) {
        return false;
      }
    } else if (fs::is_regular_file(status)) {
      if (fs::file_size(it->path(), error) != fs::file_size(twin, error) || error) return false;
      if (read_whole(it->path()) != read_whole(twin)) return false;
    }
  }
  if (error) return false;
  std::size_t copied = 0;
  for (fs::recursive_directory_iterator it(copy, error), end; !error && it != end;
       it.increment(error)) {
    ++copied;
  }
  return !error && copied == entries;
}

// Makes `path` a folder that only its owner may enter.
Result<void> private_folder(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (!error && !fs::is_directory(path, error) && !error) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (!error) fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return folder_failure(path, error);
  return {};
}

// The engine creates the cookie store on first use with the process's
// umask; made first here, it is the owner's alone from the start. An empty
// file is an empty store to SQLite.
Result<void> private_file(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(path, error))) {
    std::ofstream file(path, std::ios::binary | std::ios::app);
    if (!file) return folder_failure(path, std::error_code(errno, std::generic_category()));
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  error);
  if (!error && !fs::is_regular_file(path, error) && !error) {
    error = std::make_error_code(std::errc::invalid_argument);
  }
  if (error) return folder_failure(path, error);
  return {};
}

}  // namespace

Result<fs::path> user_folder(std::string_view name, std::string_view kind,
                             const EnvironmentLookup& lookup, const std::string& variable,
                             const fs::path& fallback) {
  // The name is a build setting; still, it becomes one folder name and
  // nothing else.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\:") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fail("`" + std::string(name) + "` cannot name a " + std::string(kind) + " folder");
  }
  auto base = base_folder(lookup, variable, fallback);
  if (!base) return std::move(base).take_error();
  return *base / platform::path_from_text(name);
}

Result<WebDataFolders> web_data_folders(std::string_view name, const EnvironmentLookup& lookup) {
  auto data = user_folder(name, "data", lookup, "XDG_DATA_HOME", fs::path(".local") / "share");
  if (!data) return std::move(data).take_error();
  auto cache = user_folder(name, "data", lookup, "XDG_CACHE_HOME", ".cache");
  if (!cache) return std::move(cache).take_error();
  return WebDataFolders{std::move(*data), std::move(*cache)};
}

std::error_code system_rename(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  return error;
}

Result<FolderMove> move_folder(const fs::path& from, const fs::path& to, const Rename& rename) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(from, error))) return FolderMove::nothing_to_move;
  if (holds_anything(to)) return FolderMove::left_alone;
  const fs::path staging =
      to.parent_path() / ("." + platform::path_to_text(to.filename()) + ".moving");
  // What an earlier move cut short left behind: its original is still whole.
  fs::remove_all(staging, error);
  if (error) return folder_failure(staging, error);
  // An empty folder at `to` (made by an earlier start that found nothing to
  // move) is replaced by the rename.
  fs::create_directories(to.parent_path(), error);
  if (error) return folder_failure(to.parent_path(), error);

  error = rename(from, to);
  if (!error) return FolderMove::moved;
  if (error != std::errc::cross_device_link) return folder_failure(from, error);

  fs::copy(from, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (!error && !same_tree(from, staging)) error = std::make_error_code(std::errc::io_error);
  if (!error) error = rename(staging, to);
  if (error) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return folder_failure(staging, error);
  }
  // The new folder is whole; the original goes. Cut short, what is left of
  // it stays beside a new folder that holds data, and is left alone.
  fs::remove_all(from, error);
  return FolderMove::moved;
}

Result<void> prepare_web_data(const WebDataFolders& folders,
                              const std::optional<WebDataFolders>& former) {
  if (former) {
    const std::pair<fs::path, fs::path> moves[] = {{former->data, folders.data},
                                                   {former->cache, folders.cache}};
    for (const auto& [from, to] : moves) {
      if (from == to) continue;
      auto moved = move_folder(from, to);
      if (!moved) return std::move(moved).take_error();
    }
  }
  for (const fs::path& folder : {folders.data, folders.cache}) {
    auto made = private_folder(folder);
    if (!made) return made;
  }
  return private_file(folders.data / platform::path_from_text(kCookieFileName));
}

}  // namespace tavro::fw
