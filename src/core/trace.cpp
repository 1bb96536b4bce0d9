/*
 * Prints one timed line per call, or nothing when switched off.
 */
#include "core/trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tavro {

void trace_phase(std::string_view name) {
  // Looked up on the first call only; even an empty value enables it.
  static const bool enabled = std::getenv("TAVRO_TRACE_PHASES") != nullptr;
  if (!enabled) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const double ms = std::chrono::duration<double, std::milli>(now).count();
  // The precision bounds the read, since a view may lack a terminating null.
  std::fprintf(stderr, "tavro: fase %.*s %.3f\n", static_cast<int>(name.size()), name.data(), ms);
}

}  // namespace tavro
