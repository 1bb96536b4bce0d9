// The Linux shell's stand-in for the extraction of a Windows installer's ZIP
// archive (installer_archive.cpp): an update there replaces the program
// itself or is left to the package manager, and never reaches a hand-off to
// an installer. Linked instead of the real one so that the shell does not
// load libzip at every start.

#include "framework/updater/handoff.h"

namespace tavro::fw::update {

Result<InstallerFile> extract_installer(std::span<const std::uint8_t>,
                                        const std::filesystem::path&) {
  return fail("this build opens no installer archives: they are Windows updates");
}

}  // namespace tavro::fw::update
