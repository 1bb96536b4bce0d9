#include "platform/instance.h"

namespace tavro::platform {

// Windows keeps no instance yet: every start runs a shell of its own, as
// before. The empty reason says there is nothing to report.
Claim claim_instance(const std::filesystem::path&, std::chrono::milliseconds) {
  return InstanceUnavailable{};
}

}  // namespace tavro::platform
