#include "framework/web_data.h"

#include <fstream>
#include <vector>

#include "platform/fs.h"
#include "platform/instance.h"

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

// The names in a data folder that are not data: the running shell's
// instance (held before the data is made ready) and a move in progress.
constexpr std::string_view kMovingIn = ".moving-in";
constexpr std::string_view kCopyingIn = ".copying-in";

bool is_data(const fs::path& name) {
  const std::string text = platform::path_to_text(name);
  if (text == kMovingIn || text == kCopyingIn) return false;
  for (std::string_view instance : platform::kInstanceFileNames) {
    if (text == instance) return false;
  }
  return true;
}

bool holds_data(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) return false;
  if (!fs::is_directory(status)) return true;
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    if (is_data(it->path().filename())) return true;
  }
  return static_cast<bool>(error);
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

// Takes what a move left in `staging` (inside `to`) into `to`, one entry
// at a time, and the staging folder away once empty. Each entry is one
// rename within the folder; cut short, the next start goes on from where
// this one ended. A name `to` already holds is never replaced.
Result<void> take_in(const fs::path& staging, const fs::path& to) {
  std::error_code error;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path().filename());
  }
  if (error) return folder_failure(staging, error);
  for (const fs::path& name : entries) {
    if (fs::exists(fs::symlink_status(to / name, error))) continue;
    fs::rename(staging / name, to / name, error);
    if (error) return folder_failure(staging / name, error);
  }
  fs::remove(staging, error);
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
  const fs::path moving = to / platform::path_from_text(kMovingIn);
  const fs::path copying = to / platform::path_from_text(kCopyingIn);
  // A data folder that is a link is never written through; making the
  // folders ready refuses it.
  if (fs::is_symlink(fs::symlink_status(to, error))) return FolderMove::left_alone;
  // A move an earlier start began and could not end: the whole former
  // folder is in `moving` by now, or partly taken in already.
  if (fs::is_directory(fs::symlink_status(moving, error))) {
    auto taken = take_in(moving, to);
    if (!taken) return std::move(taken).take_error();
    return FolderMove::moved;
  }
  if (!fs::exists(fs::symlink_status(from, error))) return FolderMove::nothing_to_move;
  if (holds_data(to)) return FolderMove::left_alone;
  // A former folder that is a link (or another's) is not taken: moved as
  // it is, the link would make wherever it leads the new data folder.
  if (auto own = platform::check_own_folder(from); !own) return fail(own.error());
  // `to` itself stays: the running shell's instance lives in it. The
  // former folder goes into it whole under a name of its own, and from
  // there into `to` itself.
  if (auto made = platform::make_private_folder(to); !made) return fail(made.error());
  // What a copy cut short left behind: its original is still whole.
  fs::remove_all(copying, error);
  if (error) return folder_failure(copying, error);

  error = rename(from, moving);
  if (error == std::errc::cross_device_link) {
    fs::copy(from, copying, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (!error && !same_tree(from, copying)) error = std::make_error_code(std::errc::io_error);
    if (!error) error = rename(copying, moving);
    if (error) {
      std::error_code ignored;
      fs::remove_all(copying, ignored);
      return folder_failure(copying, error);
    }
    // The copy is whole; the original goes. Cut short, what is left of it
    // stays beside a new folder that holds data, and is left alone.
    fs::remove_all(from, error);
  } else if (error) {
    return folder_failure(from, error);
  }
  // What arrived is the folder that was checked, unless a link was put in
  // its place meanwhile: that is never entered, and goes back as it came
  // (a copied link is dropped).
  if (auto own = platform::check_own_folder(moving); !own) {
    std::error_code ignored;
    if (fs::exists(fs::symlink_status(from, ignored))) {
      fs::remove(moving, ignored);
    } else {
      fs::rename(moving, from, ignored);
    }
    return fail(own.error());
  }
  auto taken = take_in(moving, to);
  if (!taken) return std::move(taken).take_error();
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
    auto made = platform::make_private_folder(folder);
    if (!made) return made;
  }
  // The engine creates the cookie store on first use with the process's
  // umask; made first here, it is the owner's alone from the start (an
  // empty file is an empty store to SQLite), and a link planted in its
  // place is refused rather than followed.
  return platform::make_private_file(folders.data / platform::path_from_text(kCookieFileName));
}

}  // namespace tavro::fw
