/*
 * Walks the menu trees that pages build and turns the text pages write for them into what a menu
 * shows. The size check, the containment test and the id search each keep their own stack of raw
 * node pointers, so deep nesting uses no call stack, and the tree must not change during a walk.
 * The size check counts a shared item at each appearance, while the other two remember the nodes
 * they have seen and so visit a shared submenu once. The rest is text work on accelerators,
 * mnemonics and predefined items, with one name table read in both directions.
 */
#include "framework/menu_model.h"

#include <array>
#include <cctype>
#include <unordered_set>
#include <utility>

namespace tavro::fw {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, and the bytes of UTF-8 text
  // beyond ASCII are negative where char is signed, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::array<std::pair<std::string_view, PredefinedItem>, 9> kPredefined = {{
    {"Separator", PredefinedItem::Separator},
    {"Copy", PredefinedItem::Copy},
    {"Cut", PredefinedItem::Cut},
    {"Paste", PredefinedItem::Paste},
    {"SelectAll", PredefinedItem::SelectAll},
    {"Undo", PredefinedItem::Undo},
    {"Redo", PredefinedItem::Redo},
    {"CloseWindow", PredefinedItem::CloseWindow},
    {"Quit", PredefinedItem::Quit},
}};

}  // namespace

Result<void> check_menu_size(const MenuNode& menu) {
  // Counted as shown, a shared item as often as it appears; the walk stops
  // at the limits, so it is short whatever the tree.
  std::size_t shown = 0;
  std::vector<std::pair<const MenuNode*, std::size_t>> pending = {{&menu, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    // The menu itself has depth 0 and its items depth 1, so an item at depth 16 passes and one at
    // depth 17 is refused even when it holds nothing.
    if (depth > kMaxMenuDepth) {
      return fail("the menu nests deeper than " + std::to_string(kMaxMenuDepth) + " levels");
    }
    for (const auto& item : node->items) {
      // Counting before the push keeps `pending` within the item limit, even for a tree that
      // shares one large submenu many times.
      if (++shown > kMaxShownMenuItems) {
        return fail("the menu shows more than " + std::to_string(kMaxShownMenuItems) + " items");
      }
      pending.emplace_back(item.get(), depth + 1);
    }
  }
  return {};
}

bool menu_contains(const MenuNode& outer, const MenuNode* inner) {
  std::unordered_set<const MenuNode*> seen;
  std::vector<const MenuNode*> pending = {&outer};
  while (!pending.empty()) {
    const MenuNode* node = pending.back();
    pending.pop_back();
    // Tested before anything else, so `outer` counts as containing itself. `inner` is only
    // compared, never read.
    if (node == inner) return true;
    // A node reached a second time has had its items pushed already; skipping it also ends the
    // walk if the items form a cycle.
    if (!seen.insert(node).second) continue;
    for (const auto& item : node->items) pending.push_back(item.get());
  }
  return false;
}

std::shared_ptr<MenuNode> find_menu_item(const MenuNode& menu, std::string_view id) {
  std::unordered_set<const MenuNode*> seen;
  std::vector<const MenuNode*> pending = {&menu};
  while (!pending.empty()) {
    const MenuNode* node = pending.back();
    pending.pop_back();
    if (!seen.insert(node).second) continue;
    // In the order shown: the first item with the id at the shallowest
    // place is not promised, only one with it.
    for (const auto& item : node->items) {
      // Only items are compared, not the id of `menu` itself. The pointer returned shares
      // ownership, so the item outlives its removal from the menu.
      if (item->id == id) return item;
      pending.push_back(item.get());
    }
  }
  return nullptr;
}

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator accelerator;
  while (!text.empty()) {
    // The search starts at the second character so that "+" can be the key: "Ctrl++" gives "Ctrl",
    // then "+" alone, in which no separator is found.
    const std::size_t plus = text.find('+', 1);
    std::string_view part = text.substr(0, plus);
    text.remove_prefix(plus == std::string_view::npos ? text.size() : plus + 1);
    if (plus == std::string_view::npos) {
      if (part.empty()) return std::nullopt;
      // The last part is the key and keeps its case; only the modifiers before it are compared in
      // lower case.
      accelerator.key = std::string(part);
      break;
    }
    const std::string name = lower(part);
    if (name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" || name == "control" ||
        name == "cmd" || name == "command") {
      accelerator.control = true;
    } else if (name == "shift") {
      accelerator.shift = true;
    } else if (name == "alt" || name == "option") {
      accelerator.alt = true;
    } else if (name == "super" || name == "meta") {
      accelerator.super = true;
    } else {
      return std::nullopt;
    }
  }
  // "Ctrl+" ends here: the modifier uses up the text and no key follows.
  if (accelerator.key.empty()) return std::nullopt;
  return accelerator;
}

std::string mnemonic_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // GTK reads a single underscore as the mnemonic mark, so a literal one is doubled:
    // "&Salvar_como" becomes "_Salvar__como".
    if (text[i] == '_') {
      out += "__";
    } else if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        // Steps over the second "&", which would otherwise be read as a mnemonic mark: "A && B"
        // becomes "A & B".
        ++i;
      } else {
        out += '_';
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string menu_item_label(const MenuNode& item) {
  if (item.kind == MenuKind::Predefined && item.text.empty()) {
    return std::string(predefined_label(item.predefined));
  }
  return item.text;
}

std::optional<PredefinedItem> predefined_from_name(std::string_view name) {
  for (const auto& [known, item] : kPredefined) {
    // The match is exact, case included: "Copy" is found, "copy" is not.
    if (known == name) return item;
  }
  return std::nullopt;
}

std::string_view editing_command(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::Copy:
    case PredefinedItem::Cut:
    case PredefinedItem::Paste:
    case PredefinedItem::SelectAll:
    case PredefinedItem::Undo:
    case PredefinedItem::Redo:
      for (const auto& [name, known] : kPredefined) {
        // The command is the same string that pages use as the name, so renaming a table entry
        // changes both. The view points at a literal and stays valid.
        if (known == item) return name;
      }
      return {};
    case PredefinedItem::Separator:
    case PredefinedItem::CloseWindow:
    case PredefinedItem::Quit:
      return {};
  }
  return {};
}

std::string_view predefined_label(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::Separator:
      return "";
    case PredefinedItem::Copy:
      return "&Copiar";
    case PredefinedItem::Cut:
      return "Recor&tar";
    case PredefinedItem::Paste:
      return "C&olar";
    case PredefinedItem::SelectAll:
      return "Selecionar &tudo";
    case PredefinedItem::Undo:
      return "&Desfazer";
    case PredefinedItem::Redo:
      return "&Refazer";
    case PredefinedItem::CloseWindow:
      return "&Fechar janela";
    case PredefinedItem::Quit:
      return "&Sair";
  }
  return "";
}

}  // namespace tavro::fw
