#include "framework/updater/steps.h"

namespace tavro::fw::update {

// The network and install halves of the service are not in this build yet;
// until they are, every step fails with one plain text.
Steps service_steps() {
  static const char* kMissing = "the update service is not part of this build";
  return {
      .inputs = [] { return CheckInputs{}; },
      .check = [](const CheckRequest&) -> Result<std::optional<Offer>> { return fail(kMissing); },
      .download = [](const Offer&, std::string_view, const RequestOptions&, const DownloadEvents&)
          -> Result<std::vector<std::uint8_t>> { return fail(kMissing); },
      .install = [](const Offer&, std::span<const std::uint8_t>) -> Result<void> {
        return fail(kMissing);
      },
  };
}

}  // namespace tavro::fw::update
