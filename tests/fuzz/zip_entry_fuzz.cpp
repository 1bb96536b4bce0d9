// Feeds arbitrary archives to the extraction of a Windows update, the way the
// hand-off gives it a verified download: into a new private folder. Whatever
// the archive holds, nothing may be written beside that folder, nothing
// inside it may be a symbolic link or reach out of it, and an installer that
// is picked must be a regular file directly inside it, of the kind its
// extension names.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "framework/updater/handoff.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "extraction invariant broken: %s\n", what.c_str());
  std::abort();
}

// One private folder for the whole run; each input extracts into a new
// folder inside it, removed afterwards.
const fs::path& parent() {
  static const fs::path kParent = [] {
    std::string pattern = (fs::temp_directory_path() / "tavro-zip-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) broken("no temporary folder");
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(parent(), ignored);
    });
    return fs::path(pattern);
  }();
  return kParent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path folder = parent() / "update";
  std::error_code error;
  fs::remove_all(folder, error);
  if (!fs::create_directory(folder, error)) broken("cannot make the update folder");
  fs::permissions(folder, fs::perms::owner_all, error);

  const auto picked = tavro::fw::update::extract_installer({data, size}, folder);

  for (const auto& entry : fs::directory_iterator(parent())) {
    if (entry.path() != folder) broken("written beside the folder: " + entry.path().string());
  }
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_symlink()) broken("a symbolic link: " + it->path().string());
    const fs::path relative = it->path().lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "..") broken("outside: " + it->path().string());
  }
  if (picked) {
    const fs::path& path = picked->path;
    if (path.parent_path() != folder) broken("installer not directly inside the folder");
    if (!fs::is_regular_file(fs::symlink_status(path))) broken("installer is not a regular file");
    const bool msi = picked->kind == tavro::fw::update::PackageKind::Msi;
    if (path.extension() != (msi ? ".msi" : ".exe")) broken("installer kind and name disagree");
  }
  fs::remove_all(folder, error);
  return 0;
}
