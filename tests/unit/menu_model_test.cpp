// Menu trees that pages build: accelerators and mnemonics as written, and the
// limits that keep a tree of shared items from naming more than can be shown.

#include "framework/menu_model.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tavro::fw {
namespace {

std::shared_ptr<MenuNode> menu_of(std::vector<std::shared_ptr<MenuNode>> items) {
  auto node = std::make_shared<MenuNode>();
  node->kind = MenuKind::Submenu;
  node->items = std::move(items);
  return node;
}

TEST(MenuModel, ReadsAcceleratorsAndMnemonics) {
  struct Case {
    const char* text;
    bool valid, control, shift, alt, super;
    const char* key;
  };
  for (const Case& c : std::vector<Case>{
           {"CmdOrCtrl+Shift+S", true, true, true, false, false, "S"},
           {"ctrl+alt+Delete", true, true, false, true, false, "Delete"},
           {"Super+F4", true, false, false, false, true, "F4"},
           {"F10", true, false, false, false, false, "F10"},
           {"Ctrl++", true, true, false, false, false, "+"},
           {"Ctrl+", false, false, false, false, false, ""},
           {"Hyper+K", false, false, false, false, false, ""},
           {"", false, false, false, false, false, ""},
       }) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_accelerator(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!parsed) continue;
    EXPECT_EQ(parsed->control, c.control);
    EXPECT_EQ(parsed->shift, c.shift);
    EXPECT_EQ(parsed->alt, c.alt);
    EXPECT_EQ(parsed->super, c.super);
    EXPECT_EQ(parsed->key, c.key);
  }
  EXPECT_EQ(mnemonic_text("&Arquivo"), "_Arquivo");
  EXPECT_EQ(mnemonic_text("P&&D"), "P&D");
  EXPECT_EQ(mnemonic_text("nome_do_arquivo"), "nome__do__arquivo");
  // A predefined item without a text of its own shows its label, whose
  // mnemonic each window system writes its own way.
  MenuNode copy{.kind = MenuKind::Predefined, .predefined = PredefinedItem::Copy};
  EXPECT_EQ(menu_item_label(copy), "&Copiar");
  EXPECT_EQ(mnemonic_text(menu_item_label(copy)), "_Copiar");
  copy.text = "Copiar &link";
  EXPECT_EQ(menu_item_label(copy), "Copiar &link");
}

TEST(MenuModel, ATreeOfSharedItemsIsCountedAsShownAndStopsAtTheLimits) {
  // Each level holds the one below twice: 2^14 items shown, from 15 nodes.
  auto level = menu_of({});
  level->kind = MenuKind::Normal;
  for (int i = 0; i < 14; ++i) level = menu_of({level, level});
  const auto started = std::chrono::steady_clock::now();
  auto checked = check_menu_size(*level);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "the menu shows more than 4096 items");
  // The walk stops at the limit instead of counting them all.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  auto deep = menu_of({});
  for (std::size_t i = 0; i < kMaxMenuDepth; ++i) deep = menu_of({deep});
  EXPECT_TRUE(check_menu_size(*deep));
  EXPECT_EQ(check_menu_size(*menu_of({deep})).error(), "the menu nests deeper than 16 levels");

  // Shared items are found without walking every way to them.
  auto target = std::make_shared<MenuNode>();
  target->id = "alvo";
  auto shared = menu_of({target});
  for (int i = 0; i < 60; ++i) shared = menu_of({shared, shared});
  EXPECT_TRUE(menu_contains(*shared, target.get()));
  EXPECT_FALSE(menu_contains(*target, shared.get()));
  EXPECT_EQ(find_menu_item(*shared, "alvo"), target);
  EXPECT_EQ(find_menu_item(*shared, "nada"), nullptr);
}

}  // namespace
}  // namespace tavro::fw
