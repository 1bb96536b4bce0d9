#include "framework/gtk/content_module.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "framework/gtk/content_protocol.h"
#include "platform/fs.h"

namespace tavro::fw::gtk {

namespace {

constexpr std::string_view kFolderPrefix = "tavro-content-";

// A folder younger than this may belong to a shell that is starting and has
// not locked it yet.
constexpr auto kSettled = std::chrono::minutes(1);

// Removes this user's extension folders that no running shell holds.
void remove_abandoned(const std::filesystem::path& parent) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(parent, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kFolderPrefix)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status {};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    if (::fstat(fd, &status) == 0 && status.st_uid == ::geteuid() &&
        now - std::chrono::seconds(status.st_mtime) > kSettled &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(it->path(), ignored);
    }
    ::close(fd);
  }
}

}  // namespace

Result<std::unique_ptr<ContentModuleFolder>> ContentModuleFolder::create(
    const std::filesystem::path& parent, std::span<const std::uint8_t> module) {
  remove_abandoned(parent);
  std::string pattern = (parent / (std::string(kFolderPrefix) + "XXXXXX")).string();
  if (g_mkdtemp_full(pattern.data(), 0700) == nullptr) {
    const int code = errno;
    return fail(platform::error_at_path(g_strerror(code), parent));
  }
  // The lock lasts as long as this process holds the descriptor, which the
  // shell's extension processes do not inherit.
  const int lock = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  // From here on the folder goes again with the object, on failure too.
  std::unique_ptr<ContentModuleFolder> folder(new ContentModuleFolder(pattern, lock));
  const std::filesystem::path file = folder->folder_ / kExtensionModule;
  platform::NewFile created = platform::create_new_file(file);
  if (created.outcome != platform::CreateOutcome::created) {
    return fail(platform::error_at_path(std::move(created.error), file));
  }
  auto written =
      created.file.write_all({reinterpret_cast<const char*>(module.data()), module.size()});
  if (written) written = created.file.close();
  if (!written) return fail(platform::error_at_path(written.error(), file));

  // What the engine loads must be exactly this build's module, whatever the
  // file system made of the write.
  g_autofree char* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr) || length != module.size() ||
      !std::equal(module.begin(), module.end(), reinterpret_cast<const std::uint8_t*>(contents))) {
    return fail(platform::error_at_path("the extension module did not read back as written", file));
  }
  return folder;
}

ContentModuleFolder::~ContentModuleFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
  if (lock_ >= 0) ::close(lock_);
}

}  // namespace tavro::fw::gtk
