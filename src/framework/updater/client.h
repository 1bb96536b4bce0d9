#pragma once

// The update client: what one check and the work that follows it need,
// prepared afresh from the self-update service's settings every time, so
// that nothing of one check outlives it.

#include <string>

#include "core/result.h"
#include "framework/updater/check.h"
#include "framework/updater/download.h"
#include "framework/updater/install.h"

namespace tavro::fw {
class AppHandle;
}

namespace tavro::fw::update {

class Client {
 public:
  // Fails when the settings hold no endpoint or the running executable
  // cannot be found, with the texts the pages are shown.
  static Result<Client> prepare(const AppHandle& app);

  // No update, an offer, or the failure text. Downgrades are never offered.
  Result<std::optional<Offer>> check() const;

  // Downloads the offer, checks its signature and runs the install step.
  Result<void> download_and_install(const Offer& offer, const DownloadEvents& events) const;

  // The settings of the install step: those of the self-update service,
  // the framework's exit clean-up among them.
  const InstallOptions& install_options() const { return install_; }

 private:
  CheckRequest request_;
  std::string pubkey_;
  InstallOptions install_;
};

}  // namespace tavro::fw::update
