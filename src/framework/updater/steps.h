#pragma once

// The update service's steps as the page-facing update commands call them.
// They are passed in as functions so that the commands can be exercised
// without a network, and so that the commands need only the steps' shapes.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "framework/updater/check.h"
#include "framework/updater/download.h"
#include "framework/updater/install.h"

namespace tavro::fw::update {

struct Steps {
  std::function<CheckInputs()> inputs;
  std::function<Result<std::optional<Offer>>(const CheckRequest&)> check;
  std::function<Result<std::vector<std::uint8_t>>(const Offer&, std::string_view pubkey,
                                                  const RequestOptions&, const DownloadEvents&)>
      download;
  std::function<Result<void>(const Offer&, std::span<const std::uint8_t>, const InstallOptions&)>
      install;
};

// The steps of this build: build_check_inputs(), check(), download_verified()
// and install().
Steps service_steps();

}  // namespace tavro::fw::update
