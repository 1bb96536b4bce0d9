#include <windows.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/random.h"
#include "platform/windows/text.h"

namespace tavro::platform {

namespace {

HANDLE as_handle(std::intptr_t native) {
  return reinterpret_cast<HANDLE>(native);
}

const std::intptr_t kNoHandle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);

// A path holding a NUL would name a different file than the one asked for.
bool has_nul(const std::filesystem::path& path) {
  return path.native().find(L'\0') != std::wstring::npos;
}

}  // namespace

std::optional<std::string> environment_variable(const std::string& name) {
  const auto wide_name = windows::to_wide(name);
  if (!wide_name) return std::nullopt;
  std::vector<wchar_t> buffer(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), buffer.data(),
                                                   static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < buffer.size()) {
      const std::wstring_view value(buffer.data(), length);
      // A value that is not valid Unicode (a lone surrogate) counts as unset:
      // its UTF-8 form would not read back as the same value.
      std::string text = windows::to_utf8(value);
      if (windows::to_wide(text) != std::wstring(value)) return std::nullopt;
      return text;
    }
    buffer.resize(length);
  }
}

std::filesystem::path temporary_folder() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
  if (length == 0 || length > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  return std::filesystem::path(std::wstring(buffer, length));
}

bool exists(const std::filesystem::path& path) {
  if (has_nul(path)) return false;
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_directory(const std::filesystem::path& path) {
  if (has_nul(path)) return false;
  // Opening the entry follows a link to what it points at.
  const HANDLE handle =
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(handle, &info) != 0;
  ::CloseHandle(handle);
  return ok && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string path_to_text(const std::filesystem::path& path) {
  return windows::to_utf8(path.native());
}

std::filesystem::path path_from_text(std::string_view text) {
  if (auto wide = windows::to_wide(text)) return std::filesystem::path(std::move(*wide));
  // Text that is not valid UTF-8 names no file the shell chose; it is read
  // with replacement characters rather than in the narrow code page.
  std::wstring replaced;
  for (unsigned char c : text) replaced += c < 0x80 ? static_cast<wchar_t>(c) : L'\xFFFD';
  return std::filesystem::path(std::move(replaced));
}

File::File(File&& other) noexcept : native_(std::exchange(other.native_, kNoHandle)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (is_open()) ::CloseHandle(as_handle(native_));
    native_ = std::exchange(other.native_, kNoHandle);
  }
  return *this;
}

File::~File() {
  if (is_open()) ::CloseHandle(as_handle(native_));
}

bool File::is_open() const {
  return native_ != kNoHandle && native_ != 0;
}

Result<void> File::write_all(std::string_view bytes) {
  if (!is_open()) return fail(windows::os_error_text(ERROR_INVALID_HANDLE));
  // WriteFile takes a 32-bit count; large contents take several calls.
  constexpr std::size_t max_chunk = 1u << 30;
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min(bytes.size(), max_chunk));
    DWORD written = 0;
    if (!::WriteFile(as_handle(native_), bytes.data(), chunk, &written, nullptr)) {
      return fail(windows::os_error_text(::GetLastError()));
    }
    if (written == 0) return fail(windows::os_error_text(ERROR_WRITE_FAULT));
    bytes.remove_prefix(written);
  }
  return {};
}

Result<void> File::close() {
  if (!is_open()) return {};
  const HANDLE handle = as_handle(std::exchange(native_, kNoHandle));
  if (!::CloseHandle(handle)) return fail(windows::os_error_text(::GetLastError()));
  return {};
}

NewFile create_new_file(const std::filesystem::path& path) {
  NewFile result;
  if (has_nul(path)) {
    result.error = windows::os_error_text(ERROR_INVALID_NAME);
    return result;
  }
  // Delete sharing lets a name reserved this way be given up while it is
  // still open (remove_if_still checks that it is still this file first).
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      result.outcome = CreateOutcome::already_exists;
    }
    result.error = windows::os_error_text(code);
    return result;
  }
  result.outcome = CreateOutcome::created;
  result.file = File(reinterpret_cast<std::intptr_t>(handle));
  return result;
}

NewFolder create_new_folder(const std::filesystem::path& path) {
  NewFolder result;
  if (has_nul(path)) {
    result.error = error_at_path(windows::os_error_text(ERROR_INVALID_NAME), path);
    return result;
  }
  // A new folder takes the access rules of the one it is made in; under the
  // user's own folders (the temporary folder among them) only the user, the
  // system and administrators may enter.
  if (!::CreateDirectoryW(path.c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
      result.outcome = CreateOutcome::already_exists;
    }
    result.error = error_at_path(windows::os_error_text(code), path);
    return result;
  }
  result.outcome = CreateOutcome::created;
  return result;
}

std::string error_at_path(std::string system_text, const std::filesystem::path& path) {
  return std::move(system_text) + " at path \"" + path_to_text(path) + "\"";
}

namespace {

// Six letters and digits drawn from the system's random source.
Result<std::wstring> random_suffix() {
  static constexpr wchar_t kAlphabet[] =
      L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint8_t bytes[6];
  if (auto filled = fill_random(bytes); !filled) return std::move(filled).take_error();
  std::wstring suffix;
  for (const std::uint8_t byte : bytes) suffix += kAlphabet[byte % 62];
  return suffix;
}

struct FileIdentity {
  DWORD volume = 0, high = 0, low = 0;
  ULONGLONG size = 0;
};

std::optional<FileIdentity> identity_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow,
                      (static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& target,
                          std::span<const std::uint8_t> bytes) {
  const auto failure = [](const std::filesystem::path& where, DWORD code) {
    return fail(error_at_path(windows::os_error_text(code), where));
  };
  if (has_nul(target)) return failure(target, ERROR_INVALID_NAME);
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return failure(target, ::GetLastError());
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return failure(target, ERROR_INVALID_PARAMETER);
  return place_file(target, bytes, 0);
}

// Windows keeps no mode bits of this kind: `mode` is not used.
Result<void> place_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                        unsigned) {
  const auto failure = [](const std::filesystem::path& where, DWORD code) {
    return fail(error_at_path(windows::os_error_text(code), where));
  };
  if (has_nul(target)) return failure(target, ERROR_INVALID_NAME);
  if (const DWORD attributes = ::GetFileAttributesW(target.c_str());
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return failure(target, ERROR_INVALID_PARAMETER);
  }

  // Written whole under a new name beside the target, flushed, then moved
  // over it in one step; on failure the new file is removed again.
  std::filesystem::path staged;
  File file;
  for (int attempt = 0; attempt < 16 && !file.is_open(); ++attempt) {
    auto suffix = random_suffix();
    if (!suffix) return std::move(suffix).take_error();
    staged = target;
    staged += L"." + *suffix + L".new";
    NewFile created = create_new_file(staged);
    if (created.outcome == CreateOutcome::created) {
      file = std::move(created.file);
    } else if (created.outcome == CreateOutcome::failed) {
      return fail(error_at_path(std::move(created.error), staged));
    }
  }
  if (!file.is_open()) return failure(target.parent_path(), ERROR_FILE_EXISTS);
  const auto discard = [&] { ::DeleteFileW(staged.c_str()); };
  auto written = file.write_all({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (written && !::FlushFileBuffers(as_handle(file.native()))) {
    written = fail(windows::os_error_text(::GetLastError()));
  }
  if (written) written = file.close();
  if (!written) {
    // Already failing: the first failure is the one reported.
    (void)file.close();
    discard();
    return fail(error_at_path(written.error(), target.parent_path()));
  }
  if (!::MoveFileExW(staged.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    discard();
    return failure(target, code);
  }
  return {};
}

Result<std::filesystem::path> create_private_folder(const std::filesystem::path& parent,
                                                    std::string_view prefix) {
  const auto wide_prefix = windows::to_wide(prefix);
  if (!wide_prefix) return fail(windows::os_error_text(ERROR_INVALID_NAME));
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto suffix = random_suffix();
    if (!suffix) return std::move(suffix).take_error();
    const std::filesystem::path candidate = parent / (*wide_prefix + *suffix);
    NewFolder created = create_new_folder(candidate);
    if (created.outcome == CreateOutcome::created) return candidate;
    if (created.outcome == CreateOutcome::failed) return fail(std::move(created.error));
  }
  return fail(windows::os_error_text(ERROR_FILE_EXISTS));
}

namespace {

// What keeps the thing at `path` from being used as the user's own folder
// or file: a link or junction (a reparse point, never followed here), or
// the wrong kind. The profile's own access rules keep other users out, as
// folders made in it take them.
std::optional<Error> not_own(const std::filesystem::path& path, bool folder) {
  if (has_nul(path)) return fail(error_at_path(windows::os_error_text(ERROR_INVALID_NAME), path));
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return fail(error_at_path(windows::os_error_text(::GetLastError()), path));
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return fail(path_to_text(path) + ": é um link simbólico, que não é seguido");
  }
  if (((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder) {
    return fail(error_at_path(
        windows::os_error_text(folder ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED), path));
  }
  return std::nullopt;
}

}  // namespace

Result<void> make_private_folder(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (!has_nul(path)) ::CreateDirectoryW(path.c_str(), nullptr);
  if (auto why = not_own(path, true)) return std::move(*why);
  return {};
}

Result<void> make_private_file(const std::filesystem::path& path) {
  if (!has_nul(path)) {
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
  if (auto why = not_own(path, false)) return std::move(*why);
  return {};
}

Result<void> check_own_folder(const std::filesystem::path& path) {
  if (auto why = not_own(path, true)) return std::move(*why);
  return {};
}

bool remove_if_still(const std::filesystem::path& path, const File& file) {
  if (has_nul(path) || !file.is_open()) return false;
  const auto open_identity = identity_of(as_handle(file.native()));
  if (!open_identity || open_identity->size != 0) return false;
  const HANDLE at_path = ::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (at_path == INVALID_HANDLE_VALUE) return false;
  const auto path_identity = identity_of(at_path);
  ::CloseHandle(at_path);
  if (!path_identity || path_identity->volume != open_identity->volume ||
      path_identity->high != open_identity->high || path_identity->low != open_identity->low) {
    return false;
  }
  return ::DeleteFileW(path.c_str()) != 0;
}

// <windows.h> has a FileIdentity of its own, hence the qualified name.
std::optional<tavro::platform::FileIdentity> file_identity(const std::filesystem::path& path) {
  if (has_nul(path)) return std::nullopt;
  const HANDLE file =
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool read = ::GetFileInformationByHandle(file, &information) != 0;
  ::CloseHandle(file);
  if (!read) return std::nullopt;
  return tavro::platform::FileIdentity{
      information.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

Moved move_to_new_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  Moved result;
  if (has_nul(from) || has_nul(to)) {
    result.error = error_at_path(windows::os_error_text(ERROR_INVALID_NAME), to);
    return result;
  }
  // Without MOVEFILE_REPLACE_EXISTING the move never replaces what is at
  // `to`; across volumes Windows copies the file and removes the original
  // once the copy is complete.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
      result.outcome = MoveOutcome::already_exists;
    }
    result.error = error_at_path(windows::os_error_text(code), to);
    return result;
  }
  result.outcome = MoveOutcome::moved;
  return result;
}

}  // namespace tavro::platform
