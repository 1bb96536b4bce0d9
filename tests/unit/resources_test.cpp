// The resource table: numbers name objects of one window's page, and are
// released when used up, closed, or when the page goes away.

#include "framework/bridge/resources.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "framework/bridge/invoke.h"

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

// What one page keeps of one kind is bounded: a resource added under the
// key of one kept before replaces it, and past the count or the bytes the
// page's oldest of that kind go. Other kinds and other windows are not
// touched.
TEST(Resources, BoundsWhatAPageKeepsOfOneKind) {
  const int key_a = 0, key_b = 0;
  const auto bytes = [](std::size_t size, const void* key) {
    return ResourceTable::Bounds{.key = key, .max_count = 3, .size = size, .max_bytes = 100};
  };
  const struct {
    const char* name;
    std::vector<ResourceTable::Bounds> added;  // in this order
    std::vector<bool> kept;                    // of each, afterwards
  } kCases[] = {
      {"within the bounds",
       {bytes(10, nullptr), bytes(10, nullptr), bytes(10, nullptr)},
       {true, true, true}},
      {"the same key replaces",
       {bytes(10, &key_a), bytes(10, &key_b), bytes(10, &key_a)},
       {false, true, true}},
      {"one too many",
       {bytes(1, nullptr), bytes(1, nullptr), bytes(1, nullptr), bytes(1, nullptr)},
       {false, true, true, true}},
      {"too many bytes",
       {bytes(40, nullptr), bytes(40, nullptr), bytes(30, nullptr)},
       {false, true, true}},
      {"exactly the bytes",
       {bytes(40, nullptr), bytes(30, nullptr), bytes(30, nullptr)},
       {true, true, true}},
      {"one as large as all",
       {bytes(40, nullptr), bytes(10, nullptr), bytes(100, nullptr)},
       {false, false, true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResourceTable table;
    const auto offer = table.add(table.page("main"), std::make_shared<const Offer>(Offer{1}));
    const auto elsewhere = table.add(table.page("other"), std::make_shared<const Bytes>(Bytes{"x"}),
                                     bytes(100, &key_a));
    std::vector<Rid> rids;
    for (const auto& bounds : c.added) {
      auto rid = table.add(table.page("main"), std::make_shared<const Bytes>(Bytes{"x"}), bounds);
      ASSERT_TRUE(rid.ok()) << rid.error();
      rids.push_back(*rid);
    }
    for (std::size_t i = 0; i < rids.size(); ++i) {
      EXPECT_EQ(table.get<const Bytes>("main", rids[i]).ok(), c.kept[i]) << i;
    }
    EXPECT_TRUE(table.get<const Offer>("main", *offer).ok());
    EXPECT_TRUE(table.get<const Bytes>("other", *elsewhere).ok());
  }
}

// The commands of every service that takes a resource by number read it
// the same way: a whole number from zero up; anything else is refused, a
// negative number in the table's own words.
TEST(Resources, NumberArgumentIsAWholeNumberFromZero) {
  const auto call_with = [](Json args) {
    Invoke call;
    call.command = "plugin:tray|set_title";
    call.args = std::move(args);
    return call;
  };
  struct Case {
    Json args;
    std::optional<Rid> rid;  // none: refused
  };
  const std::vector<Case> cases = {
      {{{"rid", 0}}, Rid{0}},
      {{{"rid", 7}}, Rid{7}},
      {{{"rid", 4294967296}}, Rid{4294967296}},
      {{{"rid", -1}}, std::nullopt},
      {{{"rid", -4294967296}}, std::nullopt},
      {{{"rid", "7"}}, std::nullopt},
      {{{"rid", 1.5}}, std::nullopt},
      {{{"rid", nullptr}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    const Invoke call = call_with(c.args);
    auto rid = rid_arg(call, "rid");
    if (c.rid) {
      ASSERT_TRUE(rid.ok()) << c.args << ": " << rid.error();
      EXPECT_EQ(*rid, *c.rid) << c.args;
      continue;
    }
    ASSERT_FALSE(rid.ok()) << c.args;
    auto number = integer_arg(call, "rid");
    if (number) {
      EXPECT_EQ(rid.error(), "resource id " + std::to_string(*number) + " is invalid") << c.args;
    } else {
      // What is no whole number at all is refused as the integer reader
      // refuses it, naming the argument.
      EXPECT_EQ(rid.error(), number.error()) << c.args;
    }
  }
  // The argument is the one named.
  auto other = rid_arg(call_with({{"rid", 1}, {"bytesRid", -2}}), "bytesRid");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "resource id -2 is invalid");
}

}  // namespace
}  // namespace tavro::fw
