#pragma once

// How a test that cannot run here ends: GTEST_SKIP, which CTest shows as
// skipped rather than passed. Under CI (CI=true) a skip is a failure, since a
// run there stands for every test. Like GTEST_SKIP it returns from the
// function it is used in (a test body or SetUp).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>
#include "skip.h"

namespace tavro::testing_skip {

inline bool skips_fail() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace tavro::testing_skip

#define TAVRO_SKIP(reason)                                                      \
  do {                                                                          \
    if (::tavro::testing_skip::skips_fail()) {                                  \
      GTEST_FAIL() << "a test would be skipped, and CI=true: " << (reason);     \
    }                                                                           \
    GTEST_SKIP() << (reason);                                                   \
  } while (false)
