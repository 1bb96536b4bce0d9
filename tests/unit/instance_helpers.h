#pragma once

// What the instance suites of both systems share: the application they
// claim for, and the instance a claim holds.

#include <memory>
#include <variant>

#include "platform/instance.h"

namespace tavro::platform::testing_instance {

inline constexpr const char* kIdentifier = "example.tavro.instance";

// The instance `claim` holds, or null when it handed over or failed.
inline std::unique_ptr<Instance> held(Claim claim) {
  auto* instance = std::get_if<std::unique_ptr<Instance>>(&claim);
  if (!instance) return nullptr;
  return std::move(*instance);
}

}  // namespace tavro::platform::testing_instance
