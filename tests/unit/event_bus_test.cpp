// The event bus's page listeners: how many one web view's pages may hold.

#include "framework/bridge/event_bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::fw {
namespace {

// A page that listens without end is refused past the limit, and the limit
// is its own web view's: another keeps listening, and what the page takes
// away makes room again.
TEST(EventBus, BoundsThePageListenersOfOneWebView) {
  EventBus bus;
  const std::string origin = "https://app.tavro.example";
  std::vector<EventId> ids;
  for (std::size_t i = 0; i < EventBus::kMaxPageListeners; ++i) {
    auto id = bus.listen_page("tick", "main", "doc-" + std::to_string(i % 3), origin);
    ASSERT_TRUE(id.ok()) << i << ": " << id.error();
    ids.push_back(*id);
  }
  const auto refused = bus.listen_page("tick", "main", "doc-0", origin);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "too many event listeners on this page (at most 1024)");
  EXPECT_TRUE(bus.listen_page("tick", "other", "doc-0", origin).ok());

  // The refused one reaches nobody; the held ones still do.
  EXPECT_EQ(bus.dispatch("tick", nullptr, "main").size(), EventBus::kMaxPageListeners);

  bus.unlisten_page("main", "doc-0", ids.front());
  EXPECT_TRUE(bus.listen_page("tick", "main", "doc-0", origin).ok());
  bus.forget_page("main");
  EXPECT_TRUE(bus.listen_page("tick", "main", "doc-1", origin).ok());
}

}  // namespace
}  // namespace tavro::fw
