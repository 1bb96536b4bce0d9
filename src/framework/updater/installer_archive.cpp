// The ZIP archive that carries a Windows installer, opened and extracted.
// Only Windows receives such updates; the tests open them everywhere. The
// Linux shell is built without this file (see installer_archive_none.cpp), so
// that it does not load libzip, and the libcrypto libzip brings, at every
// start.

#include <zip.h>

#include <memory>
#include <system_error>
#include <vector>

#include "framework/updater/handoff.h"
#include "platform/fs.h"

namespace tavro::fw::update {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotInArchive = "binary for the current target not found in the archive";

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

std::string error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

// Where an entry lands inside the folder, or why it may not be extracted:
// an absolute name, a drive, a stream name or a ".." step could reach outside
// it on one system or another, so none of them is accepted on any.
Result<fs::path> entry_path(std::string_view name) {
  const auto refuse = [&](std::string_view why) {
    return fail("the archive entry `" + std::string(name) + "` " + std::string(why));
  };
  if (name.empty()) return refuse("has no name");
  if (name.front() == '/' || name.front() == '\\' || name.find(':') != std::string_view::npos) {
    return refuse("has an absolute path and would be written outside the update folder");
  }
  fs::path relative;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return refuse("leads out of the update folder with \"..\"");
    if (!part.empty() && part != ".") relative /= platform::path_from_text(part);
    start = end + 1;
  }
  if (relative.empty()) return refuse("has no name");
  return relative;
}

bool is_symbolic_link(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  // Unix archivers keep the file's mode in the upper half.
  constexpr zip_uint32_t kTypeMask = 0170000;
  constexpr zip_uint32_t kSymbolicLink = 0120000;
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & kTypeMask) == kSymbolicLink;
}

Result<void> make_folders(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return fail(platform::error_at_path(error.message(), path));
  return {};
}

Result<void> extract_entry(zip_t* archive, zip_uint64_t index, const fs::path& destination) {
  if (auto made = make_folders(destination.parent_path()); !made) return made;
  platform::NewFile created = platform::create_new_file(destination);
  if (created.outcome != platform::CreateOutcome::created) {
    return fail(platform::error_at_path(std::move(created.error), destination));
  }
  Entry entry(zip_fopen_index(archive, index, 0));
  if (!entry) return fail(zip_strerror(archive));
  std::vector<char> block(256 * 1024);
  for (;;) {
    const zip_int64_t read = zip_fread(entry.get(), block.data(), block.size());
    if (read < 0) return fail(zip_file_strerror(entry.get()));
    if (read == 0) break;
    auto written = created.file.write_all({block.data(), static_cast<std::size_t>(read)});
    if (!written) return fail(platform::error_at_path(written.error(), destination));
  }
  if (auto closed = created.file.close(); !closed) {
    return fail(platform::error_at_path(closed.error(), destination));
  }
  return {};
}

}  // namespace

Result<InstallerFile> extract_installer(std::span<const std::uint8_t> bytes,
                                        const fs::path& folder) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return fail(error_text(&error));
  Archive archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    return fail(error_text(&error));
  }
  zip_error_fini(&error);

  // Every entry is judged before the first one is written, so a refused
  // archive leaves nothing but the empty folder.
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  struct Planned {
    zip_uint64_t index;
    fs::path relative;
    bool is_folder;
  };
  std::vector<Planned> plan;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
    if (raw == nullptr) return fail(zip_strerror(archive.get()));
    const std::string_view name = raw;
    auto relative = entry_path(name);
    if (!relative) return std::move(relative).take_error();
    if (is_symbolic_link(archive.get(), index)) {
      return fail("the archive entry `" + std::string(name) +
                  "` is a symbolic link, which an update may not contain");
    }
    const bool folder_entry = name.back() == '/' || name.back() == '\\';
    plan.push_back({index, std::move(*relative), folder_entry});
  }

  for (const Planned& entry : plan) {
    const fs::path destination = folder / entry.relative;
    auto done = entry.is_folder ? make_folders(destination)
                                : extract_entry(archive.get(), entry.index, destination);
    if (!done) return std::move(done).take_error();
  }

  std::error_code list_error;
  for (fs::directory_iterator it(folder, list_error), end; !list_error && it != end;
       it.increment(list_error)) {
    std::error_code type_error;
    if (!it->is_regular_file(type_error)) continue;
    const fs::path extension = it->path().extension();
    if (extension == ".exe") return InstallerFile{it->path(), PackageKind::Nsis};
    if (extension == ".msi") return InstallerFile{it->path(), PackageKind::Msi};
  }
  if (list_error) return fail(platform::error_at_path(list_error.message(), folder));
  return fail(std::string(kNotInArchive));
}

}  // namespace tavro::fw::update
