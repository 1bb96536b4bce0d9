// Plays the shell's process in the hand-off tests: reads the package named
// by TAVRO_HANDOFF_PACKAGE and installs it as the shell does, with no
// arguments of its own to forward. A hand-off that works ends this process
// with exit code 0 from inside install(); any other end is a failure, with
// its text on standard error.

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "framework/updater/install.h"
#include "platform/fs.h"

int main() {
  using namespace tavro;
  const auto package = platform::environment_variable("TAVRO_HANDOFF_PACKAGE");
  if (!package) {
    std::fputs("TAVRO_HANDOFF_PACKAGE is not set\n", stderr);
    return 2;
  }
  std::ifstream file(platform::path_from_text(*package), std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                        std::istreambuf_iterator<char>()};

  // Wine gives every new process the system's own SYSTEMROOT, whatever its
  // parent passed on, so a test's system folder comes under another name
  // and is put in place here, before the hand-off reads it.
  if (const auto root = platform::environment_variable("TAVRO_TEST_SYSTEMROOT")) {
    ::SetEnvironmentVariableW(L"SYSTEMROOT", platform::path_from_text(*root).c_str());
  }

  fw::update::Offer offer;
  offer.version = *Version::parse("0.2.0");
  fw::update::InstallOptions options;
  // The clean-up leaves a mark in the temporary folder, so that the test
  // can tell it ran before the installer was started.
  options.exit_cleanup = [] {
    const auto mark = platform::temporary_folder() / "exit-cleanup-ran";
    std::ofstream(mark) << "yes";
  };
  const auto installed = fw::update::install(offer, bytes, options);
  std::fprintf(stderr, "install returned: %s\n",
               installed ? "without ending the process" : installed.error().c_str());
  return 3;
}
