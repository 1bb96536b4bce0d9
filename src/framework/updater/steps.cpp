/*
 * Binds the update commands' steps to the real service functions by plain forwarding, with no
 * state of its own.
 */
#include "framework/updater/steps.h"

namespace tavro::fw::update {

Steps service_steps() {
  // build_check_inputs is stored, not called, so it runs afresh at each call of inputs.
  return {
      .inputs = build_check_inputs,
      .check = [](const CheckRequest& request) { return check(request); },
      .download =
          [](const Offer& offer, std::string_view pubkey, const RequestOptions& request,
             const DownloadEvents& events) {
            return download_verified(offer, pubkey, request, events);
          },
      .install = [](const Offer& offer, std::span<const std::uint8_t> bytes,
                    const InstallOptions& options) { return install(offer, bytes, options); },
  };
}

}  // namespace tavro::fw::update
