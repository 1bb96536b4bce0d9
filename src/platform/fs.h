#pragma once

// File-system and environment operations of the platform: what storing
// downloads needs. Failure texts are the system's own description followed by
// " (os error N)", the way the page is shown them.

#include <cstdint>
#include <filesystem>
#include <optional>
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

}  // namespace tavro::platform
