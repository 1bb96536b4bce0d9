/*
 * Compares the JSON text of the downloading, ready and failed status reports with exact strings,
 * so key order and number format count as much as the values: "1" in place of "1.0" fails.
 */
#include <gtest/gtest.h>

#include <limits>

#include "updater/status.h"

namespace tavro::updater {
namespace {

TEST(UpdateStatus, DownloadingProgressIsCappedAndNullWhenUnknown) {
  // The largest 64-bit count, as both received and expected, must still come out as exactly 1.0.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t received;
    // No value means the size was not announced, which differs from an announced 0: 10 bytes
    // received give null for the first and 1.0 for the second.
    std::optional<std::uint64_t> expected;
    const char* payload;
  } cases[] = {
      {512, 1024, R"({"status":"downloading","progress":0.5})"},
      {1024, 1024, R"({"status":"downloading","progress":1.0})"},
      // Fewer bytes announced than arrive: 1 from then on.
      {4096, 1024, R"({"status":"downloading","progress":1.0})"},
      // Nothing announced but a body: the first piece already gives 1.
      {10, 0, R"({"status":"downloading","progress":1.0})"},
      // 0 of 0 is not a number.
      {0, 0, R"({"status":"downloading","progress":null})"},
      {10, std::nullopt, R"({"status":"downloading","progress":null})"},
      {kMax, kMax, R"({"status":"downloading","progress":1.0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(downloading_status(c.received, c.expected).dump(), c.payload)
        << c.received << " of " << (c.expected ? std::to_string(*c.expected) : "unknown");
  }
}

TEST(UpdateStatus, ReadyAndFailedKeepStatusFirst) {
  EXPECT_EQ(ready_status("0.2.0").dump(), R"({"status":"ready","version":"0.2.0"})");
  EXPECT_EQ(
      failed_status("`Download request failed with status: 404 Not Found`").dump(),
      R"({"status":"failed","message":"`Download request failed with status: 404 Not Found`"})");
}

}  // namespace
}  // namespace tavro::updater
