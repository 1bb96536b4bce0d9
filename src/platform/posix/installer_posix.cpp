#include <unistd.h>

#include "platform/installer.h"

namespace tavro::platform {

UpdateMethod update_method() {
  return UpdateMethod::replace_executable;
}

void start_installer(const std::filesystem::path&, const std::string&) {
  // Never asked for here: this system updates by replacing the executable.
}

void end_process(int code) {
  ::_exit(code);
}

}  // namespace tavro::platform
