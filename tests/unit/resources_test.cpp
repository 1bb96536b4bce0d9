// The resource table: numbers name objects of one window's page, and are
// released when used up, closed, or when the page goes away.

#include "framework/bridge/resources.h"

#include <gtest/gtest.h>

namespace tavro::fw {
namespace {

struct Offer {
  int version;
};
struct Bytes {
  std::string data;
};

TEST(Resources, NamesObjectsOfOneKindInOneWindow) {
  ResourceTable table;
  auto offer = std::make_shared<const Offer>(Offer{3});
  auto rid = table.add(table.page("main"), offer);
  ASSERT_TRUE(rid.ok()) << rid.error();
  auto other = table.add(table.page("main"), std::make_shared<const Bytes>(Bytes{"x"}));
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*rid, *other);

  auto got = table.get<const Offer>("main", *rid);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->get(), offer.get());

  // Another window, another kind, or a number never given: all refused the
  // same way, and the refusal takes nothing away.
  const std::string text = "resource id " + std::to_string(*rid) + " is invalid";
  EXPECT_EQ(table.get<const Offer>("other", *rid).error(), text);
  EXPECT_EQ(table.take<const Bytes>("main", *rid).error(), text);
  EXPECT_EQ(table.get<const Offer>("main", 999).error(), "resource id 999 is invalid");
  EXPECT_TRUE(table.get<const Offer>("main", *rid).ok());

  // Taking uses it up; closing releases it.
  EXPECT_TRUE(table.take<const Offer>("main", *rid).ok());
  EXPECT_FALSE(table.take<const Offer>("main", *rid).ok());
  EXPECT_TRUE(table.close("main", *other));
  EXPECT_FALSE(table.close("main", *other));
}

TEST(Resources, APageThatWentAwayReleasesItsObjectsAndTakesNoLateOnes) {
  ResourceTable table;
  auto bytes = std::make_shared<const Bytes>(Bytes{"large"});
  std::weak_ptr<const Bytes> watch = bytes;
  const auto before = table.page("main");
  auto rid = table.add(before, std::move(bytes));
  ASSERT_TRUE(rid.ok());
  auto kept = table.add(table.page("other"), std::make_shared<const Offer>(Offer{1}));
  ASSERT_TRUE(kept.ok());

  table.forget_page("main");
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(table.get<const Bytes>("main", *rid).ok());
  EXPECT_TRUE(table.get<const Offer>("other", *kept).ok());

  // A command that started for the old page ends after it went away: its
  // result must not reach the new page. One that starts now may add.
  EXPECT_EQ(table.add(before, std::make_shared<const Offer>(Offer{2})).error(),
            "the page went away");
  // Also for a window that had nothing yet when its page went away.
  const auto fresh = table.page("late");
  table.forget_page("late");
  EXPECT_FALSE(table.add(fresh, std::make_shared<const Offer>(Offer{4})).ok());
  EXPECT_TRUE(table.add(table.page("main"), std::make_shared<const Offer>(Offer{3})).ok());
}

}  // namespace
}  // namespace tavro::fw
