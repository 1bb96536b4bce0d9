#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/fs.h"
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
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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

}  // namespace tavro::platform
