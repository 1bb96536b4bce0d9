#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <limits>
#include <utility>

#include "platform/fs.h"
#include "platform/posix/os_error.h"
#include "platform/posix/private_folder.h"
#include "platform/random.h"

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

// A descriptor closed on every path out of the function that opened it.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

int retry_open(const std::function<int()>& attempt) {
  int fd;
  do {
    fd = attempt();
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A name for a file that is being put in place: hidden, beside the target,
// with a random part so that no two installs pick the same one.
Result<std::string> staging_name(const std::filesystem::path& target) {
  std::array<std::uint8_t, 6> random{};
  if (auto filled = fill_random(random); !filled) return std::move(filled).take_error();
  std::string name = "." + target.filename().string() + ".new-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (const std::uint8_t byte : random) {
    name += kHex[byte >> 4];
    name += kHex[byte & 0xF];
  }
  return name;
}

// Removes a staged name again unless the file under it has been put in place.
class StagedName {
 public:
  explicit StagedName(int folder) : folder_(folder) {}
  StagedName(const StagedName&) = delete;
  StagedName& operator=(const StagedName&) = delete;
  ~StagedName() {
    if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
  }
  void set(std::string name) { name_ = std::move(name); }
  const std::string& name() const { return name_; }
  void keep() { name_.clear(); }

 private:
  int folder_;
  std::string name_;
};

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

NewFolder create_new_folder(const std::filesystem::path& path) {
  NewFolder result;
  if (has_nul(path)) {
    result.error = error_at_path(posix::os_error_text(EINVAL), path);
    return result;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int code = errno;
    if (code == EEXIST) result.outcome = CreateOutcome::already_exists;
    result.error = error_at_path(posix::os_error_text(code), path);
    return result;
  }
  result.outcome = CreateOutcome::created;
  return result;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat status {};
  if (has_nul(path) || ::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino)};
}

std::string error_at_path(std::string system_text, const std::filesystem::path& path) {
  return std::move(system_text) + " at path \"" + path_to_text(path) + "\"";
}

namespace {

// Writes `bytes` beside `target` (a full path in a resolved folder) and
// renames them over it, with `mode`.
Result<void> write_whole(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                         mode_t mode);

}  // namespace

Result<void> replace_file(const std::filesystem::path& requested,
                          std::span<const std::uint8_t> bytes) {
  const auto failure = [](const std::filesystem::path& where, int code) {
    return fail(error_at_path(posix::os_error_text(code), where));
  };
  if (has_nul(requested)) return failure(requested, EINVAL);

  // A link to the file is followed: the file it leads to is the one to
  // replace, not the link beside it.
  std::error_code resolve_error;
  const std::filesystem::path target = std::filesystem::canonical(requested, resolve_error);
  if (resolve_error) return failure(requested, resolve_error.value());

  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return failure(target, errno);
  if (!S_ISREG(old.st_mode)) return failure(target, EINVAL);
  // The permissions go over; set-user-ID, set-group-ID and sticky do not:
  // bytes from the network never run with rights their owner did not give.
  return write_whole(target, bytes, old.st_mode & 0777);
}

Result<void> place_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                        unsigned mode) {
  if (has_nul(target)) return fail(error_at_path(posix::os_error_text(EINVAL), target));
  struct stat old {};
  if (::lstat(target.c_str(), &old) == 0 && !S_ISREG(old.st_mode)) {
    return fail(error_at_path(posix::os_error_text(EINVAL), target));
  }
  std::error_code resolve_error;
  const std::filesystem::path folder =
      std::filesystem::canonical(target.parent_path(), resolve_error);
  if (resolve_error) {
    return fail(error_at_path(posix::os_error_text(resolve_error.value()), target.parent_path()));
  }
  return write_whole(folder / target.filename(), bytes, static_cast<mode_t>(mode & 0777));
}

namespace {

Result<void> write_whole(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                         mode_t mode) {
  const auto failure = [](const std::filesystem::path& where, int code) {
    return fail(error_at_path(posix::os_error_text(code), where));
  };
  const std::filesystem::path folder = target.parent_path();
  const std::string name = target.filename().string();

  const Descriptor dir(
      retry_open([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir.valid()) return failure(folder, errno);

  // An unnamed file gets a name only once it is complete, so a kill during
  // the write leaves nothing in the folder. File systems without unnamed
  // files get a hidden name from the start, removed again on failure.
  StagedName staged(dir.get());
  File file(
      retry_open([&] { return ::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); }));
  const bool unnamed = file.is_open();
  if (!unnamed) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return failure(folder, errno);
    for (int attempt = 0; attempt < 16 && !file.is_open(); ++attempt) {
      auto candidate = staging_name(target);
      if (!candidate) return std::move(candidate).take_error();
      file = File(retry_open([&] {
        return ::openat(dir.get(), candidate->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        0600);
      }));
      if (file.is_open()) {
        staged.set(*candidate);
      } else if (errno != EEXIST) {
        return failure(folder, errno);
      }
    }
    if (!file.is_open()) return failure(folder, EEXIST);
  }
  const int fd = as_fd(file.native());

  if (auto written = file.write_all({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      !written) {
    return fail(error_at_path(written.error(), folder));
  }
  // Created with no permissions for others so that nobody can open it while
  // it is incomplete; it gets the old file's permissions once written.
  if (::fchmod(fd, mode) != 0) return failure(folder, errno);
  if (::fsync(fd) != 0) return failure(folder, errno);

  if (unnamed) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 16 && staged.name().empty(); ++attempt) {
      auto candidate = staging_name(target);
      if (!candidate) return std::move(candidate).take_error();
      if (::linkat(AT_FDCWD, self.c_str(), dir.get(), candidate->c_str(), AT_SYMLINK_FOLLOW) == 0) {
        staged.set(*candidate);
      } else if (errno != EEXIST) {
        return failure(folder, errno);
      }
    }
    if (staged.name().empty()) return failure(folder, EEXIST);
  }

  if (auto closed = file.close(); !closed) return fail(error_at_path(closed.error(), folder));
  if (::renameat(dir.get(), staged.name().c_str(), dir.get(), name.c_str()) != 0) {
    return failure(target, errno);
  }
  staged.keep();
  // The rename itself reaches the disk only with the folder.
  if (::fsync(dir.get()) != 0) return failure(folder, errno);
  return {};
}

}  // namespace

Result<std::filesystem::path> create_private_folder(const std::filesystem::path& parent,
                                                    std::string_view prefix) {
  std::string name = (parent / prefix).native() + "XXXXXX";
  if (has_nul(name)) return fail(posix::os_error_text(EINVAL));
  // mkdtemp creates the folder with mode 0700 under a name nobody held.
  if (::mkdtemp(name.data()) == nullptr) return fail(posix::os_error_text(errno));
  return std::filesystem::path(std::move(name));
}

namespace {

Error refused(const std::filesystem::path& path, std::string_view why) {
  return fail(path_to_text(path) + ": " + std::string(why));
}

Error system_failure(const std::filesystem::path& path, int code) {
  return refused(path, posix::os_error_text(code));
}

// What keeps the thing at `path`, as `status` describes it, from being the
// user's own folder or file; nothing when it may be used.
std::optional<Error> not_own(const std::filesystem::path& path, const struct stat& status,
                             bool folder) {
  if (S_ISLNK(status.st_mode)) return refused(path, "é um link simbólico, que não é seguido");
  if (folder && !S_ISDIR(status.st_mode)) return system_failure(path, ENOTDIR);
  if (!folder && !S_ISREG(status.st_mode)) return refused(path, "não é um arquivo comum");
  if (status.st_uid != ::geteuid()) return refused(path, "pertence a outro usuário");
  if (!folder && status.st_nlink != 1) {
    return refused(path, "tem outro nome (um link físico para outro arquivo)");
  }
  return std::nullopt;
}

// Opened without following a link at the name itself; a refusal names
// what stands there instead.
Result<int> open_own(int dir, const std::filesystem::path& path, const char* name, int flags,
                     bool folder) {
  const int fd =
      retry_open([&] { return ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, 0600); });
  if (fd < 0) {
    const int code = errno;
    struct stat status {};
    if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
      if (auto why = not_own(path, status, folder)) return std::move(*why);
    }
    return system_failure(path, code);
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int code = errno;
    ::close(fd);
    return system_failure(path, code);
  }
  if (auto why = not_own(path, status, folder)) {
    ::close(fd);
    return std::move(*why);
  }
  if (::fchmod(fd, folder ? 0700 : 0600) != 0) {
    const int code = errno;
    ::close(fd);
    return system_failure(path, code);
  }
  return fd;
}

}  // namespace

Result<int> posix::open_private_folder(const std::filesystem::path& path) {
  if (has_nul(path) || path.filename().empty()) return system_failure(path, EINVAL);
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return system_failure(path.parent_path(), error.value());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return system_failure(path, errno);
  return open_own(AT_FDCWD, path, path.c_str(), O_RDONLY | O_DIRECTORY, true);
}

Result<void> make_private_folder(const std::filesystem::path& path) {
  auto fd = posix::open_private_folder(path);
  if (!fd) return std::move(fd).take_error();
  ::close(*fd);
  return {};
}

Result<void> make_private_file(const std::filesystem::path& path) {
  if (has_nul(path) || path.filename().empty()) return system_failure(path, EINVAL);
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  const Descriptor dir(
      retry_open([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir.valid()) return system_failure(folder, errno);
  // Never blocking, whatever stands there: a planted pipe is refused, not
  // waited on.
  auto fd = open_own(dir.get(), path, path.filename().c_str(),
                     O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, false);
  if (!fd) return std::move(fd).take_error();
  ::close(*fd);
  return {};
}

Result<void> check_own_folder(const std::filesystem::path& path) {
  if (has_nul(path)) return system_failure(path, EINVAL);
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return system_failure(path, errno);
  if (auto why = not_own(path, status, true)) return std::move(*why);
  return {};
}

bool remove_if_still(const std::filesystem::path& path, const File& file) {
  if (has_nul(path) || !file.is_open()) return false;
  struct stat open_status;
  struct stat path_status;
  if (::fstat(as_fd(file.native()), &open_status) != 0 ||
      ::lstat(path.c_str(), &path_status) != 0) {
    return false;
  }
  if (open_status.st_dev != path_status.st_dev || open_status.st_ino != path_status.st_ino ||
      path_status.st_size != 0) {
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

namespace {

// Copies the whole of `from` into a file created at `to`, which must not
// exist yet; what was copied goes again when the copy fails.
Moved copy_to_new_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  Moved moved;
  const int source = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (source < 0) {
    moved.error = posix::os_error_text(errno);
    return moved;
  }
  NewFile created = create_new_file(to);
  if (created.outcome != CreateOutcome::created) {
    ::close(source);
    moved.outcome = created.outcome == CreateOutcome::already_exists ? MoveOutcome::already_exists
                                                                     : MoveOutcome::failed;
    moved.error = std::move(created.error);
    return moved;
  }
  int error = 0;
  for (;;) {
    const ssize_t sent = ::sendfile(as_fd(created.file.native()), source, nullptr, 1u << 30);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) error = errno;
    if (sent <= 0) break;
  }
  ::close(source);
  auto closed = created.file.close();
  if (error != 0 || !closed) {
    ::unlink(to.c_str());
    moved.error = error != 0 ? posix::os_error_text(error) : closed.error();
    return moved;
  }
  ::unlink(from.c_str());
  moved.outcome = MoveOutcome::moved;
  return moved;
}

}  // namespace

Moved move_to_new_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  Moved moved;
  if (has_nul(from) || has_nul(to)) {
    moved.error = posix::os_error_text(EINVAL);
    return moved;
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    moved.outcome = MoveOutcome::moved;
    return moved;
  }
  int code = errno;
  // A file system that cannot rename without replacing can still link: a
  // link is never made over an existing entry either.
  if (code == EINVAL || code == ENOSYS) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      moved.outcome = MoveOutcome::moved;
      return moved;
    }
    code = errno;
    if (code == EPERM || code == EMLINK || code == ENOTSUP) code = EXDEV;
  }
  if (code == EXDEV) return copy_to_new_path(from, to);
  moved.outcome = code == EEXIST ? MoveOutcome::already_exists : MoveOutcome::failed;
  moved.error = posix::os_error_text(code);
  return moved;
}

}  // namespace tavro::platform
