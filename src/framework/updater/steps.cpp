#include "framework/updater/steps.h"

namespace tavro::fw::update {

// The network half of the service is not in this build yet; until it is, the
// check and the download fail with one plain text.
Steps service_steps() {
  static const char* kMissing = "the update service is not part of this build";
  return {
      .inputs = [] { return CheckInputs{}; },
      .check = [](const CheckRequest&) -> Result<std::optional<Offer>> { return fail(kMissing); },
      .download = [](const Offer&, std::string_view, const RequestOptions&, const DownloadEvents&)
          -> Result<std::vector<std::uint8_t>> { return fail(kMissing); },
      .install = [](const Offer& offer, std::span<const std::uint8_t> bytes,
                    const InstallOptions& options) { return install(offer, bytes, options); },
  };
}

}  // namespace tavro::fw::update
