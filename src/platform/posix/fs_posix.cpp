#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "platform/fs.h"
#include "platform/posix/os_error.h"

namespace tavro::platform {

namespace {

struct Utf8Step {
  bool valid = false;
  // Bytes taken: the whole sequence when valid, otherwise the longest start
  // of a valid sequence (at least one byte), which one U+FFFD stands for.
  std::size_t length = 1;
};

// Reads the sequence at the start of `bytes` (not empty) by the Unicode
// rules: no overlong forms, no surrogates, nothing above U+10FFFF.
Utf8Step utf8_step(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {true, 1};

  std::size_t width = 0;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0) second_min = 0xA0;
    if (lead == 0xED) second_max = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) second_min = 0x90;
    if (lead == 0xF4) second_max = 0x8F;
  } else {
    return {false, 1};
  }

  if (bytes.size() < 2 || byte(1) < second_min || byte(1) > second_max) return {false, 1};
  for (std::size_t i = 2; i < width; ++i) {
    if (i >= bytes.size() || byte(i) < 0x80 || byte(i) > 0xBF) return {false, i};
  }
  return {true, width};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Utf8Step step = utf8_step(text);
    if (!step.valid) return false;
    text.remove_prefix(step.length);
  }
  return true;
}

// The C library stops at the first NUL byte, so a path holding one would name
// a different file than the one asked for.
bool has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

int as_fd(std::intptr_t native) {
  return static_cast<int>(native);
}

}  // namespace

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::filesystem::path temporary_folder() {
  // TMPDIR is a path, not text: it is taken as the bytes it holds.
  const char* value = std::getenv("TMPDIR");
  if (value != nullptr && value[0] != '\0') return std::filesystem::path(value);
  return std::filesystem::path("/tmp");
}

bool exists(const std::filesystem::path& path) {
  if (has_nul(path)) return false;
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

bool is_directory(const std::filesystem::path& path) {
  if (has_nul(path)) return false;
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string path_to_text(const std::filesystem::path& path) {
  std::string_view bytes = path.native();
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Step step = utf8_step(bytes);
    if (step.valid) {
      text.append(bytes.substr(0, step.length));
    } else {
      text.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(step.length);
  }
  return text;
}

std::filesystem::path path_from_text(std::string_view text) {
  // Paths are bytes here, and the text's bytes are the name.
  return std::filesystem::path(std::string(text));
}

File::File(File&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (is_open()) ::close(as_fd(native_));
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

File::~File() {
  if (is_open()) ::close(as_fd(native_));
}

bool File::is_open() const {
  return native_ >= 0;
}

Result<void> File::write_all(std::string_view bytes) {
  if (!is_open()) return fail(posix::os_error_text(EBADF));
  // Linux writes at most about 2 GiB per call; larger contents take several.
  constexpr std::size_t max_chunk = 1u << 30;
  while (!bytes.empty()) {
    const std::size_t chunk = std::min(bytes.size(), max_chunk);
    const ssize_t written = ::write(as_fd(native_), bytes.data(), chunk);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(posix::os_error_text(errno));
    }
    if (written == 0) return fail(posix::os_error_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> File::close() {
  if (!is_open()) return {};
  // The descriptor is released even when close reports an error, so it is
  // never closed a second time; the error still means the data may be lost.
  const int fd = as_fd(std::exchange(native_, -1));
  if (::close(fd) != 0 && errno != EINTR) return fail(posix::os_error_text(errno));
  return {};
}

NewFile create_new_file(const std::filesystem::path& path) {
  NewFile result;
  if (has_nul(path)) {
    result.error = posix::os_error_text(EINVAL);
    return result;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int code = errno;
    if (code == EEXIST) result.outcome = CreateOutcome::already_exists;
    result.error = posix::os_error_text(code);
    return result;
  }
  result.outcome = CreateOutcome::created;
  result.file = File(fd);
  return result;
}

}  // namespace tavro::platform
