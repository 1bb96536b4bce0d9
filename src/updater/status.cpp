#include "updater/status.h"

#include <cmath>

namespace tavro::updater {

Json downloading_status(std::uint64_t received, std::optional<std::uint64_t> expected) {
  Json progress = nullptr;
  if (expected) {
    double fraction = static_cast<double>(received) / static_cast<double>(*expected);
    // More bytes than announced (or any bytes when none were) stay at 1.
    if (fraction > 1) fraction = 1;
    if (std::isfinite(fraction)) progress = fraction;
  }
  return Json{{"status", "downloading"}, {"progress", progress}};
}

Json ready_status(std::string_view version) {
  return Json{{"status", "ready"}, {"version", version}};
}

Json failed_status(std::string_view message) {
  return Json{{"status", "failed"}, {"message", message}};
}

}  // namespace tavro::updater
