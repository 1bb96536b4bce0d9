#pragma once

// File-system and environment operations of the platform: what storing
// downloads needs. Failure texts are the system's own description followed by
// " (os error N)", the way the page is shown them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tavro::platform {

// The value of the environment variable `name` as UTF-8 text. A variable
// that is not set, or whose value is not valid UTF-8, gives nullopt.
std::optional<std::string> environment_variable(const std::string& name);

// The temporary folder that the operating system reports for the user. It is
// not checked or created.
std::filesystem::path temporary_folder();

// Whether any entry (file, directory, link, even a dangling one) is at
// `path`. A path whose status cannot be read counts as free.
bool exists(const std::filesystem::path& path);

// Whether `path` is a directory, following links.
bool is_directory(const std::filesystem::path& path);

// The path as UTF-8 text; sequences that are not valid are replaced by
// U+FFFD, so the text is always valid.
std::string path_to_text(const std::filesystem::path& path);

// The path that UTF-8 `text` names. std::filesystem::path built from a
// std::string reads the bytes in the system's narrow code page on Windows,
// which turns "relatório.pdf" into another name: every text that becomes a
// path goes through here instead.
std::filesystem::path path_from_text(std::string_view text);

// An open file that this process created. Closing happens at destruction at
// the latest; close() reports whether it went well.
class File {
 public:
  File() = default;
  explicit File(std::intptr_t native) : native_(native) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const;
  // The system's handle of the open file (a descriptor on POSIX).
  std::intptr_t native() const { return native_; }

  // Writes every byte of `bytes`, however many system calls that takes.
  Result<void> write_all(std::string_view bytes);
  Result<void> close();

 private:
  std::intptr_t native_ = -1;
};

enum class CreateOutcome {
  created,
  // Something, of whatever kind, already exists at the path.
  already_exists,
  failed,
};

struct NewFile {
  CreateOutcome outcome = CreateOutcome::failed;
  File file;          // open for writing when `outcome` is `created`
  std::string error;  // the failure text otherwise
};

// Creates a new, empty file at `path` for writing, never opening or
// replacing anything that is already there.
NewFile create_new_file(const std::filesystem::path& path);

struct NewFolder {
  CreateOutcome outcome = CreateOutcome::failed;
  std::string error;  // the failure text unless `outcome` is `created`
};

// Creates a new folder at `path` that only this user may enter, never taking
// over one that is already there.
NewFolder create_new_folder(const std::filesystem::path& path);

// Puts `bytes` in place of the existing file `target`: written beside it in
// the same folder, flushed to the disk with the folder entry, given the old
// file's permissions (read, write and execute; never set-user-ID,
// set-group-ID or sticky), and then swapped in with one rename. At every moment,
// a crash or a kill included, `target` is the old file or the new one, whole.
// On failure nothing is left behind, and the text is the system's
// description followed by the path concerned.
Result<void> replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// The same, whether or not a file is at `target` already: a new file gets
// the permission bits `mode` (read, write and execute only; Windows keeps
// none), and an existing one is replaced whole in one rename.
Result<void> place_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                        unsigned mode);

// What tells one file from another: the same file under any of its names
// has the same identity, another file at the same name another one.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` (links followed), or nothing when it
// cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// The failure text of a system operation on `path`: the system's
// description, then the path.
std::string error_at_path(std::string system_text, const std::filesystem::path& path);
// Creates a new folder in `parent` that only this user may enter, named
// `prefix` and a random suffix.
Result<std::filesystem::path> create_private_folder(const std::filesystem::path& parent,
                                                    std::string_view prefix);

// Makes `path` a folder that only this user may enter: made with mode 0700
// when missing (its parents as they come), else given that mode. Refused,
// and left exactly as it is, when `path` itself is a link (to a folder or
// anything else), not a folder, or not this user's own: a link planted
// there would hand the folder's mode and contents to wherever it leads.
// The checks and the mode apply to the folder opened, not to its name, so
// nothing swapped in meanwhile is touched.
Result<void> make_private_folder(const std::filesystem::path& path);

// The same for a file, made empty with mode 0600 when missing. Also
// refused when it has a second name (a hard link to another file).
Result<void> make_private_file(const std::filesystem::path& path);

// Succeeds when `path` itself (a link is not followed) is a folder of this
// user's own; the failure says what it is instead.
Result<void> check_own_folder(const std::filesystem::path& path);

// Removes the file at `path` if it is still the very file that `file` is
// open on (not another one put there since), and only if it is empty.
bool remove_if_still(const std::filesystem::path& path, const File& file);

enum class MoveOutcome {
  moved,
  // Something, of whatever kind, already exists at the destination.
  already_exists,
  failed,
};

struct Moved {
  MoveOutcome outcome = MoveOutcome::failed;
  std::string error;  // the failure text when `outcome` is `failed`
};

// Moves the file at `from` to the new path `to`, never replacing or following
// anything that is at `to`, even when it appears meanwhile. Across file
// systems the bytes are copied into a new file at `to`, and the original is
// removed once the copy is whole.
Moved move_to_new_path(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tavro::platform
