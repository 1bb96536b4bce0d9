/*
 * Keeps menus as trees of shared `MenuNode` objects that pages build and change by resource
 * number. "new" and "create_default" make nodes and register them in the resource table; the other
 * commands look a node up there and read it, change it, pop it up or set it as a menu bar. Since
 * parents, table and bars share the same nodes, a change made through one number shows in every
 * tree that holds the node. After each successful command on a node the known bars are set again.
 * Trees must stay free of cycles and within the size that `check_menu_size` accepts.
 */
#include <algorithm>
#include <map>

#include "framework/app.h"
#include "framework/image.h"
#include "framework/menu_model.h"
#include "framework/plugins/services.h"

namespace tavro::fw::services {

namespace {

// The only limit given to the table for menu nodes; each one counts, whether it is a menu, a
// submenu or a single item.
constexpr std::size_t kMaxMenuItemsPerPage = 1024;
constexpr const char* kClickEvent = "menu-item-clicked";

// These names are what pages send and receive, so they are part of the page API; note that Normal
// is called "MenuItem".
std::string_view kind_name(MenuKind kind) {
  switch (kind) {
    case MenuKind::Menu:
      return "Menu";
    case MenuKind::Submenu:
      return "Submenu";
    case MenuKind::Normal:
      return "MenuItem";
    case MenuKind::Check:
      return "Check";
    case MenuKind::Icon:
      return "Icon";
    case MenuKind::Predefined:
      return "Predefined";
  }
  return "MenuItem";
}

// Searches through `kind_name`, so the two directions cannot disagree. A new kind must also be
// added to this list, or pages cannot make it.
std::optional<MenuKind> kind_from(std::string_view name) {
  for (MenuKind kind : {MenuKind::Menu, MenuKind::Submenu, MenuKind::Normal, MenuKind::Check,
                        MenuKind::Icon, MenuKind::Predefined}) {
    if (kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

bool holds_items(const MenuNode& node) {
  return node.kind == MenuKind::Menu || node.kind == MenuKind::Submenu;
}

// The form in which pages hold an item, such as [7, "Submenu"]; `item_of` accepts the same form
// back.
Json pair_of(const MenuNode& node) {
  return Json::array({node.rid, kind_name(node.kind)});
}

class MenuService final : public Plugin {
 public:
  std::string_view name() const override { return "menu"; }

  bool handle(std::string_view command, Invoke& call, const AppHandle& app) override {
    // Rejected but still reported as handled, so the page reads this reason and not the
    // framework's not-found error.
    if (command == "set_as_windows_menu_for_nsapp" || command == "set_as_help_menu_for_nsapp") {
      call.reply->reject("`" + std::string(command) + "` exists only on macOS");
      return true;
    }
    if (command == "new") return call.reply->respond(make(call, app, call.args)), true;
    if (command == "create_default") return call.reply->respond(make_default(call, app)), true;
    if (command == "popup") return call.reply->respond(popup(call, app)), true;
    if (command == "set_as_window_menu" || command == "set_as_app_menu") {
      return call.reply->respond(set_as_bar(call, app, command == "set_as_app_menu")), true;
    }
    // Must match the branches of `on_node`: a command missing here never reaches its branch.
    static const std::vector<std::string_view> kOnNode = {
        "append",     "prepend",     "insert",   "remove",     "remove_at",   "items",
        "get",        "text",        "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "is_checked", "set_checked", "set_icon"};
    // Comes before the number is read, so an unknown command is reported as not found and not as a
    // bad "rid".
    if (std::find(kOnNode.begin(), kOnNode.end(), command) == kOnNode.end()) return false;
    auto node = node_arg(call, app, "rid");
    if (!node) return call.reply->reject(node.error()), true;
    auto result = on_node(command, call, app, *node);
    // Runs after reading commands too; a failed command leaves the bars alone.
    if (result) refresh_bars(app);
    return call.reply->respond(result), true;
  }

 private:
  // Returns the shared node itself, not a copy, so the caller's changes reach every menu that
  // holds it.
  static Result<std::shared_ptr<MenuNode>> node_arg(const Invoke& call, const AppHandle& app,
                                                    std::string_view key) {
    auto rid = rid_arg(call, key);
    if (!rid) return std::move(rid).take_error();
    auto ref = app.resources().get<const MenuRef>(call.window, *rid);
    if (!ref) return std::move(ref).take_error();
    return (*ref)->node;
  }

  // An item named as the page holds it: [rid, kind], or the rid alone.
  static Result<std::shared_ptr<MenuNode>> item_of(const Invoke& call, const AppHandle& app,
                                                   const Json& value, std::string_view key) {
    // Only the first element of an array counts; a kind sent beside it is not compared with the
    // node's own.
    const Json* rid = &value;
    if (value.is_array() && !value.empty()) rid = &value[0];
    if (!rid->is_number_unsigned()) return invalid_arg_type(call, key, value, "a menu item");
    auto ref = app.resources().get<const MenuRef>(call.window, rid->get<Rid>());
    if (!ref) return std::move(ref).take_error();
    return (*ref)->node;
  }

  // Builds the whole node first and registers it last, so a failure on the way leaves no entry in
  // the table.
  Result<Json> make(const Invoke& call, const AppHandle& app, const Json& args) {
    auto kind_it = args.find("kind");
    if (kind_it == args.end() || !kind_it->is_string()) {
      return invalid_arg(call, "kind", "a menu or item needs a kind");
    }
    auto kind = kind_from(kind_it->get_ref<const std::string&>());
    if (!kind) return invalid_arg(call, "kind", "no kind is named " + kind_it->dump());
    auto node = std::make_shared<MenuNode>();
    node->kind = *kind;
    // A named object, because `options` is a reference and needs something that lives as long as
    // it does.
    const Json empty = Json::object();
    auto options_it = args.find("options");
    const Json& options = options_it != args.end() && options_it->is_object() ? *options_it : empty;
    // An absent or null key leaves the node's initial value standing; only a value of the wrong
    // type is an error.
    const auto text_of = [&](const char* key, std::string& out) -> Result<void> {
      auto it = options.find(key);
      if (it == options.end() || it->is_null()) return {};
      if (!it->is_string()) return invalid_arg_type(call, key, *it, "a string");
      out = it->get<std::string>();
      return {};
    };
    const auto flag_of = [&](const char* key, bool& out) -> Result<void> {
      auto it = options.find(key);
      if (it == options.end() || it->is_null()) return {};
      if (!it->is_boolean()) return invalid_arg_type(call, key, *it, "a boolean");
      out = it->get<bool>();
      return {};
    };
    // All five are read before the loop looks at the first result; with several bad values the
    // page hears of the earliest in this list.
    for (auto done : {text_of("id", node->id), text_of("text", node->text),
                      text_of("accelerator", node->accelerator), flag_of("enabled", node->enabled),
                      flag_of("checked", node->checked)}) {
      if (!done) return std::move(done).take_error();
    }
    // Parsed only as a check: the node keeps the text as written.
    if (!node->accelerator.empty() && !parse_accelerator(node->accelerator)) {
      return invalid_arg(call, "accelerator", "no accelerator is written " + node->accelerator);
    }
    if (*kind == MenuKind::Predefined) {
      auto item = options.find("item");
      std::string name;
      // A missing or non-string item leaves the name empty; the message below then shows what was
      // sent, or null.
      if (item != options.end() && item->is_string()) name = item->get<std::string>();
      auto predefined = predefined_from_name(name);
      if (!predefined) {
        return invalid_arg(call, "item",
                           "no predefined item is named " +
                               (item == options.end() ? std::string("null") : item->dump()));
      }
      node->predefined = *predefined;
    }
    if (auto icon = options.find("icon"); icon != options.end() && !icon->is_null()) {
      auto image = image_of(call, app, *icon);
      if (!image) return std::move(image).take_error();
      node->icon = std::move(*image);
    }
    // An empty sequence is fine for a menu, but any value other than null is refused on a kind
    // that cannot hold items.
    if (auto items = options.find("items"); items != options.end() && !items->is_null()) {
      if (!holds_items(*node)) return invalid_arg(call, "items", "only menus hold items");
      if (!items->is_array()) return invalid_arg_type(call, "items", *items, "a sequence");
      for (const Json& entry : *items) {
        auto child = item_of(call, app, entry, "items");
        if (!child) return std::move(child).take_error();
        if (auto fits = may_hold(*node, **child); !fits) return std::move(fits).take_error();
        node->items.push_back(std::move(*child));
      }
      // Measured once all children are attached, since the size depends on the whole tree.
      if (auto fits = check_menu_size(*node); !fits) return std::move(fits).take_error();
    }
    return keep(call, app, std::move(node));
  }

  // Shares the image found in the table, so the node keeps it alive on its own.
  static Result<std::shared_ptr<const Image>> image_of(const Invoke& call, const AppHandle& app,
                                                       const Json& value) {
    if (!value.is_number_unsigned()) return invalid_arg_type(call, "icon", value, "an image");
    return app.resources().get<const Image>(call.window, value.get<Rid>());
  }

  // Registers the node and then writes the new number into it, which works because the table's
  // entry shares the same node. A node without an id gets one from that number: 12 gives
  // "item-12". The page receives both.
  Result<Json> keep(const Invoke& call, const AppHandle& app, std::shared_ptr<MenuNode> node) {
    auto ref = std::make_shared<const MenuRef>(MenuRef{node});
    auto rid = app.resources().add(app.resources().page(call.window), ref,
                                   {.max_count = kMaxMenuItemsPerPage});
    if (!rid) return std::move(rid).take_error();
    node->rid = *rid;
    if (node->id.empty()) node->id = "item-" + std::to_string(*rid);
    return Json::array({*rid, node->id});
  }

  // Guards against cycles: if A already holds B, putting A into B is refused, because a walk down
  // the tree would otherwise never end.
  static Result<void> may_hold(const MenuNode& menu, const MenuNode& item) {
    if (item.kind == MenuKind::Menu) return fail("a menu goes into another only as a submenu");
    if (menu_contains(item, &menu)) return fail("a menu cannot hold itself");
    return {};
  }

  // Builds two submenus and the menu around them, then registers all eleven nodes, though the page
  // is told only the menu's number and id.
  Result<Json> make_default(const Invoke& call, const AppHandle& app) {
    // Every item is the page's to change, as if it had made them itself.
    std::vector<std::shared_ptr<MenuNode>> made;
    // Notes each node in `made`. Children are built as arguments of their parent, so they stand
    // before it in the list and are registered first.
    const auto node = [&](MenuKind kind, std::string text = {},
                          PredefinedItem predefined = PredefinedItem::Separator,
                          std::vector<std::shared_ptr<MenuNode>> items = {}) {
      auto made_node = std::make_shared<MenuNode>();
      made_node->kind = kind;
      made_node->text = std::move(text);
      made_node->predefined = predefined;
      made_node->items = std::move(items);
      made.push_back(made_node);
      return made_node;
    };
    const auto item = [&](PredefinedItem predefined) {
      return node(MenuKind::Predefined, {}, predefined);
    };
    auto file = node(MenuKind::Submenu, "&Arquivo", PredefinedItem::Separator,
                     {item(PredefinedItem::CloseWindow)});
    auto edit = node(
        MenuKind::Submenu, "&Editar", PredefinedItem::Separator,
        {item(PredefinedItem::Undo), item(PredefinedItem::Redo), item(PredefinedItem::Separator),
         item(PredefinedItem::Cut), item(PredefinedItem::Copy), item(PredefinedItem::Paste),
         item(PredefinedItem::SelectAll)});
    auto menu = std::make_shared<MenuNode>();
    menu->kind = MenuKind::Menu;
    menu->items = {file, edit};
    for (const auto& part : made) {
      // Each part needs its own number, since `pair_of` sends it when the page asks for the items.
      if (auto kept = keep(call, app, part); !kept) return kept;
    }
    return keep(call, app, std::move(menu));
  }

  // The callback owns copies of the application handle and the label, as it runs long after this
  // call has returned.
  MenuClicked clicked_for(const AppHandle& app, const std::string& label) {
    return [app, label](const std::shared_ptr<MenuNode>& item) {
      Json payload = {{"id", item->id}};
      if (item->kind == MenuKind::Check) {
        // Flipped before the payload is filled, so the page receives the new state: an unchecked
        // item reports true at its first click.
        item->checked = !item->checked;
        payload["checked"] = item->checked;
      }
      app.emit_to(label, kClickEvent, payload);
    };
  }

  // The tree is measured again here, because a submenu may have grown through its own number since
  // it was attached.
  Result<Json> popup(const Invoke& call, const AppHandle& app) {
    auto node = node_arg(call, app, "rid");
    if (!node) return std::move(node).take_error();
    if (!holds_items(**node)) return fail("only a menu can pop up");
    if (auto fits = check_menu_size(**node); !fits) return std::move(fits).take_error();
    auto window = target_window(call, app);
    if (!window) return fail("window not found");
    // Stays empty when the page sends no position or null.
    std::optional<std::pair<double, double>> at;
    if (auto it = call.args.find("at"); it != call.args.end() && !it->is_null()) {
      auto x = it->find("x");
      auto y = it->find("y");
      if (!it->is_object() || x == it->end() || y == it->end() || !x->is_number() ||
          !y->is_number()) {
        return invalid_arg_type(call, "at", *it, "a position");
      }
      at = std::pair(x->get<double>(), y->get<double>());
    }
    auto shown = window->popup_menu(*node, at, clicked_for(app, window->label()));
    if (!shown) return std::move(shown).take_error();
    return Json(nullptr);
  }

  // Puts a menu on a window and returns the pair of the bar it replaces, or null if there was
  // none; "set_as_app_menu" returns null in any case.
  Result<Json> set_as_bar(const Invoke& call, const AppHandle& app, bool every_window) {
    auto node = node_arg(call, app, "rid");
    if (!node) return std::move(node).take_error();
    if ((*node)->kind != MenuKind::Menu) return fail("only a menu can be a menu bar");
    if (auto fits = check_menu_size(**node); !fits) return std::move(fits).take_error();
    std::vector<std::shared_ptr<Window>> windows;
    // For "set_as_app_menu" the window is the one labelled "main"; otherwise it is the one named
    // in the call, or the caller's own.
    if (every_window) {
      if (auto main = app.window("main")) windows.push_back(main);
    } else if (auto window = target_window(call, app)) {
      windows.push_back(window);
    }
    if (windows.empty()) return fail("window not found");
    Json before = nullptr;
    for (const auto& window : windows) {
      auto shown = window->set_menu_bar(*node, clicked_for(app, window->label()));
      if (!shown) return std::move(shown).take_error();
      // Reached only once the window has accepted the bar, so a refusal keeps the former entry.
      // Indexing creates an empty entry at a window's first bar.
      auto& bar = bars_[window->label()];
      if (bar && !every_window) before = pair_of(*bar);
      bar = *node;
    }
    return before;
  }

  static std::shared_ptr<Window> target_window(const Invoke& call, const AppHandle& app) {
    auto it = call.args.find("window");
    if (it != call.args.end() && it->is_string()) return app.window(it->get<std::string>());
    return app.window(call.window);
  }

  // A change to a tree shows in the menu bars at once.
  void refresh_bars(const AppHandle& app) {
    // Labels whose window is no longer found are passed over, and a bar that cannot be set does
    // not fail the command that caused the refresh.
    for (const auto& [label, bar] : bars_) {
      if (auto window = app.window(label)) {
        (void)window->set_menu_bar(bar, clicked_for(app, label));
      }
    }
  }

  Result<std::size_t> position_arg(const Invoke& call, const MenuNode& menu, bool at_end_ok) {
    auto position = integer_arg(call, "position");
    if (!position) return std::move(position).take_error();
    // In a menu of three items, inserting accepts 0 to 3 and removing 0 to 2. The size is made
    // signed before the subtraction, so an empty menu gives a limit of -1 and every removal is
    // refused.
    const auto limit = static_cast<std::int64_t>(menu.items.size()) - (at_end_ok ? 0 : 1);
    if (*position < 0 || *position > limit) {
      return invalid_arg(call, "position",
                         "position " + std::to_string(*position) + " is outside the menu");
    }
    return static_cast<std::size_t>(*position);
  }

  // Runs one command on a node already looked up. Arguments are checked before the node is
  // changed, except for the size check of added items, which needs them in place and takes them
  // out again on failure.
  Result<Json> on_node(std::string_view command, const Invoke& call, const AppHandle& app,
                       const std::shared_ptr<MenuNode>& node) {
    MenuNode& item = *node;
    if (command == "append" || command == "prepend" || command == "insert") {
      if (!holds_items(item)) return fail("only menus hold items");
      auto entries = call.args.find("items");
      if (entries == call.args.end())
        return invalid_arg(call, "items", "missing required key items");
      std::vector<std::shared_ptr<MenuNode>> adding;
      // An array of two whose second element is a string is one item, as in [7, "Check"]; [[7,
      // "Check"], [8, "Icon"]] and [7, 8] are lists of two. A single item is wrapped so that one
      // loop serves both.
      for (const Json& entry :
           entries->is_array() && !(entries->size() == 2 && (*entries)[1].is_string())
               ? *entries
               : Json::array({*entries})) {
        auto child = item_of(call, app, entry, "items");
        if (!child) return std::move(child).take_error();
        if (auto fits = may_hold(item, **child); !fits) return std::move(fits).take_error();
        // Gathered apart from the menu, so a bad entry late in the list leaves the menu as it was.
        adding.push_back(std::move(*child));
      }
      // Items keep the order they were sent in: prepending a and b to a menu with c gives a, b, c.
      std::size_t at = command == "append" ? item.items.size() : 0;
      if (command == "insert") {
        auto position = position_arg(call, item, true);
        if (!position) return std::move(position).take_error();
        at = *position;
      }
      item.items.insert(item.items.begin() + static_cast<std::ptrdiff_t>(at), adding.begin(),
                        adding.end());
      // The menu, and every menu bar it is shown in, must stay showable.
      Result<void> fits = check_menu_size(item);
      // The changed menu may lie deep inside a bar, whose total can pass the limit although the
      // menu alone does not. The first failure is kept.
      for (const auto& [label, bar] : bars_) {
        if (fits) fits = check_menu_size(*bar);
      }
      if (!fits) {
        // The iterator is computed anew because the insertion may have moved the storage. Three
        // items added at position 1 are erased as positions 1 to 3, which restores the former
        // list.
        const auto first = item.items.begin() + static_cast<std::ptrdiff_t>(at);
        item.items.erase(first, first + static_cast<std::ptrdiff_t>(adding.size()));
        return std::move(fits).take_error();
      }
      return Json(nullptr);
    }
    if (command == "remove") {
      auto it = call.args.find("item");
      if (it == call.args.end()) return invalid_arg(call, "item", "missing required key item");
      auto child = item_of(call, app, *it, "item");
      if (!child) return std::move(child).take_error();
      // Compares the nodes themselves, not their ids, and takes out only the first occurrence if
      // the node is in the menu more than once.
      auto found = std::find(item.items.begin(), item.items.end(), *child);
      if (found == item.items.end()) return fail("the item is not in this menu");
      item.items.erase(found);
      return Json(nullptr);
    }
    if (command == "remove_at") {
      auto position = position_arg(call, item, false);
      if (!position) return std::move(position).take_error();
      // Holds the node past the erasure, so that its number and kind can still be read for the
      // answer.
      auto removed = item.items[*position];
      item.items.erase(item.items.begin() + static_cast<std::ptrdiff_t>(*position));
      return pair_of(*removed);
    }
    if (command == "items") {
      Json all = Json::array();
      for (const auto& child : item.items) all.push_back(pair_of(*child));
      return all;
    }
    if (command == "get") {
      auto id = string_arg(call, "id");
      if (!id) return std::move(id).take_error();
      auto found = find_menu_item(*node, *id);
      // An id that is not found is answered with null, not with an error.
      return found ? pair_of(*found) : Json(nullptr);
    }
    if (command == "text") return Json(item.text);
    if (command == "is_enabled") return Json(item.enabled);
    if (command == "is_checked") {
      if (item.kind != MenuKind::Check) return fail("only check items are checked");
      return Json(item.checked);
    }
    if (command == "set_text") {
      auto text = string_arg(call, "text");
      if (!text) return std::move(text).take_error();
      item.text = *text;
      return Json(nullptr);
    }
    if (command == "set_enabled" || command == "set_checked") {
      // One branch serves both flags; the name picks the argument to read and the field to write,
      // and only check items accept "checked".
      const bool checking = command == "set_checked";
      auto value = bool_arg(call, checking ? "checked" : "enabled");
      if (!value) return std::move(value).take_error();
      if (checking && item.kind != MenuKind::Check) return fail("only check items are checked");
      (checking ? item.checked : item.enabled) = *value;
      return Json(nullptr);
    }
    if (command == "set_accelerator") {
      auto accelerator = optional_string_arg(call, "accelerator");
      if (!accelerator) return std::move(accelerator).take_error();
      // Null skips the check and clears the accelerator below; a text that does not parse leaves
      // the old one in place.
      if (*accelerator && !parse_accelerator(**accelerator)) {
        return invalid_arg(call, "accelerator", "no accelerator is written " + **accelerator);
      }
      item.accelerator = accelerator->value_or("");
      return Json(nullptr);
    }
    if (command == "set_icon") {
      if (item.kind != MenuKind::Icon) return fail("only icon items have an icon");
      auto it = call.args.find("icon");
      // Both a missing and a null icon take the present one away.
      if (it == call.args.end() || it->is_null()) {
        item.icon = nullptr;
        return Json(nullptr);
      }
      auto image = image_of(call, app, *it);
      if (!image) return std::move(image).take_error();
      item.icon = std::move(*image);
      return Json(nullptr);
    }
    // Reached only by a command listed in `kOnNode` that has no branch above.
    return fail("Command " + call.command + " not found");
  }

  // The menu bar of each window, by its label.
  std::map<std::string, std::shared_ptr<MenuNode>> bars_;
};

}  // namespace

std::unique_ptr<Plugin> menu() {
  return std::make_unique<MenuService>();
}

}  // namespace tavro::fw::services
