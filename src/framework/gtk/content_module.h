#pragma once

// The extension the engine loads into every web content process travels
// inside the executable, so that a shell never meets the extension of another
// build: an update that replaces the executable replaces both at once. At
// start the bytes are written to a folder private to this process, and the
// engine loads the extension from there.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "core/result.h"

namespace tavro::fw::gtk {

// The extension module's bytes, as the build made them.
std::span<const std::uint8_t> content_module();

// A folder that only this user can enter, holding the extension alone, for
// as long as this object lives. The folder stays locked meanwhile, so that a
// later shell can tell the folders of shells that ended without removing
// theirs (killed, crashed) and remove them.
class ContentModuleFolder {
 public:
  // Removes the folders under `parent` that ended shells left behind, then
  // writes `module` into a new folder there, reads it back and compares it
  // with what was meant to be there.
  static Result<std::unique_ptr<ContentModuleFolder>> create(const std::filesystem::path& parent,
                                                             std::span<const std::uint8_t> module);
  ContentModuleFolder(const ContentModuleFolder&) = delete;
  ContentModuleFolder& operator=(const ContentModuleFolder&) = delete;
  ~ContentModuleFolder();

  const std::filesystem::path& path() const { return folder_; }

 private:
  ContentModuleFolder(std::filesystem::path folder, int lock)
      : folder_(std::move(folder)), lock_(lock) {}
  std::filesystem::path folder_;
  int lock_ = -1;
};

}  // namespace tavro::fw::gtk
