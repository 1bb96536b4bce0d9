#pragma once

// The phases of a start, for the benchmark that shows where its time goes.
// With TAVRO_TRACE_PHASES set in the environment, each phase is one line on
// standard error, "tavro: fase <name> <ms>", with the time of the monotonic
// clock (the one a benchmark times the start with) in milliseconds. Phases
// carry names only: never a page's address or content.

#include <string_view>

namespace tavro {

void trace_phase(std::string_view name);

}  // namespace tavro
