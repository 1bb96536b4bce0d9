#include <algorithm>
#include <map>

#include "framework/app.h"
#include "framework/image.h"
#include "framework/menu_model.h"
#include "framework/plugins/services.h"

namespace tavro::fw::services {

namespace {

// A page's number for an icon of the tray. The icons themselves belong to
// the application: they stay when the page that made them goes, and a later
// page finds them by their id.
struct TrayRef {
  std::string id;
};

constexpr std::size_t kMaxTrayRefsPerPage = 64;
constexpr std::size_t kMaxTrayIcons = 16;
constexpr const char* kClickEvent = "tray-icon-clicked";
constexpr const char* kMenuEvent = "menu-item-clicked";

class TrayService final : public Plugin {
 public:
  std::string_view name() const override { return "tray"; }

  bool handle(std::string_view command, Invoke& call, const AppHandle& app) override {
    if (command == "new") return call.reply->respond(make(call, app)), true;
    if (command == "get_by_id" || command == "remove_by_id") {
      auto id = string_arg(call, "id");
      if (!id) return call.reply->reject(id.error()), true;
      if (!icons_.contains(*id)) return call.reply->resolve(nullptr), true;
      if (command == "remove_by_id") {
        app.backend().remove_tray(*id);
        icons_.erase(*id);
        return call.reply->resolve(nullptr), true;
      }
      return call.reply->respond(keep(call, app, *id)), true;
    }
    static const std::vector<std::string_view> kOnIcon = {"set_icon",
                                                          "set_menu",
                                                          "set_tooltip",
                                                          "set_title",
                                                          "set_visible",
                                                          "set_temp_dir_path",
                                                          "set_icon_as_template",
                                                          "set_icon_with_as_template",
                                                          "set_show_menu_on_left_click"};
    if (std::find(kOnIcon.begin(), kOnIcon.end(), command) == kOnIcon.end()) return false;
    auto rid = rid_arg(call, "rid");
    if (!rid) return call.reply->reject(rid.error()), true;
    auto ref = app.resources().get<const TrayRef>(call.window, *rid);
    if (!ref) return call.reply->reject(ref.error()), true;
    auto found = icons_.find((*ref)->id);
    if (found == icons_.end()) return call.reply->reject("the tray icon was removed"), true;
    TrayIcon changed = found->second;
    auto done = change(command, call, app, changed);
    if (!done) return call.reply->reject(done.error()), true;
    auto shown = show(app, changed);
    if (!shown) return call.reply->reject(shown.error()), true;
    found->second = std::move(changed);
    call.reply->resolve(nullptr);
    return true;
  }

 private:
  static Result<std::shared_ptr<const Image>> icon_arg(const Invoke& call, const AppHandle& app,
                                                       const Json& value) {
    if (value.is_null()) return default_icon(app);
    if (!value.is_number_unsigned()) return invalid_arg_type(call, "icon", value, "an image");
    return app.resources().get<const Image>(call.window, value.get<Rid>());
  }

  // The application's own icon, where the page gives none.
  static std::shared_ptr<const Image> default_icon(const AppHandle& app) {
    auto rgba = app.context().default_window_icon;
    auto image = image_from_rgba({rgba.begin(), rgba.end()}, 32, 32);
    return image ? std::make_shared<const Image>(std::move(*image)) : nullptr;
  }

  static Result<std::shared_ptr<MenuNode>> menu_arg(const Invoke& call, const AppHandle& app,
                                                    const Json& value) {
    if (value.is_null()) return std::shared_ptr<MenuNode>();
    const Json* rid = value.is_array() && !value.empty() ? &value[0] : &value;
    if (!rid->is_number_unsigned()) return invalid_arg_type(call, "menu", value, "a menu");
    auto ref = app.resources().get<const MenuRef>(call.window, rid->get<Rid>());
    if (!ref) return std::move(ref).take_error();
    const auto& node = (*ref)->node;
    if (node->kind != MenuKind::Menu && node->kind != MenuKind::Submenu) {
      return fail("only a menu can be the tray icon's menu");
    }
    if (auto fits = check_menu_size(*node); !fits) return std::move(fits).take_error();
    return node;
  }

  static Result<std::string> text_arg(const Invoke& call, const Json& options, const char* key) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return std::string();
    if (!it->is_string()) return invalid_arg_type(call, key, *it, "a string");
    return it->get<std::string>();
  }

  Result<Json> make(const Invoke& call, const AppHandle& app) {
    const Json empty = Json::object();
    auto it = call.args.find("options");
    const Json& options = it != call.args.end() && it->is_object() ? *it : empty;
    TrayIcon icon;
    auto id = text_arg(call, options, "id");
    if (!id) return std::move(id).take_error();
    icon.id = id->empty() ? "tray-" + std::to_string(++made_) : *id;
    if (icons_.contains(icon.id)) return fail("a tray icon with the id " + icon.id + " exists");
    if (icons_.size() >= kMaxTrayIcons) {
      return fail("the application has " + std::to_string(kMaxTrayIcons) + " tray icons already");
    }
    auto title = text_arg(call, options, "title");
    if (!title) return std::move(title).take_error();
    icon.title = title->empty() ? app.context().product_name : *title;
    auto tooltip = text_arg(call, options, "tooltip");
    if (!tooltip) return std::move(tooltip).take_error();
    icon.tooltip = std::move(*tooltip);
    auto image = icon_arg(call, app, options.value("icon", Json(nullptr)));
    if (!image) return std::move(image).take_error();
    icon.icon = std::move(*image);
    auto menu = menu_arg(call, app, options.value("menu", Json(nullptr)));
    if (!menu) return std::move(menu).take_error();
    icon.menu = std::move(*menu);
    for (const char* key : {"showMenuOnLeftClick", "menuOnLeftClick"}) {
      if (auto flag = options.find(key); flag != options.end() && flag->is_boolean()) {
        icon.menu_on_left_click = flag->get<bool>();
      }
    }
    auto shown = show(app, icon);
    if (!shown) return std::move(shown).take_error();
    const std::string kept_id = icon.id;
    icons_.emplace(kept_id, std::move(icon));
    auto rid = keep(call, app, kept_id);
    if (!rid) return rid;
    return Json::array({(*rid), kept_id});
  }

  Result<Json> keep(const Invoke& call, const AppHandle& app, const std::string& id) {
    auto rid = app.resources().add(app.resources().page(call.window),
                                   std::make_shared<const TrayRef>(TrayRef{id}),
                                   {.max_count = kMaxTrayRefsPerPage});
    if (!rid) return std::move(rid).take_error();
    return Json(*rid);
  }

  static Result<void> show(const AppHandle& app, const TrayIcon& icon) {
    TrayHooks hooks{
        .clicked =
            [app](const std::string& id, std::string_view button, int x, int y) {
              app.emit(kClickEvent,
                       {{"id", id}, {"button", button}, {"position", {{"x", x}, {"y", y}}}});
            },
        .menu_clicked =
            [app](const std::shared_ptr<MenuNode>& item) {
              Json payload = {{"id", item->id}};
              if (item->kind == MenuKind::Check) {
                item->checked = !item->checked;
                payload["checked"] = item->checked;
              }
              app.emit(kMenuEvent, payload);
            },
    };
    return app.backend().show_tray(icon, std::move(hooks));
  }

  Result<void> change(std::string_view command, const Invoke& call, const AppHandle& app,
                      TrayIcon& icon) {
    if (command == "set_icon" || command == "set_icon_with_as_template") {
      // Template icons are a macOS drawing; here the icon is shown as it is.
      auto it = call.args.find("icon");
      auto image = icon_arg(call, app, it == call.args.end() ? Json(nullptr) : *it);
      if (!image) return std::move(image).take_error();
      icon.icon = std::move(*image);
    } else if (command == "set_menu") {
      auto it = call.args.find("menu");
      auto menu = menu_arg(call, app, it == call.args.end() ? Json(nullptr) : *it);
      if (!menu) return std::move(menu).take_error();
      icon.menu = std::move(*menu);
    } else if (command == "set_tooltip" || command == "set_title") {
      const bool tooltip = command == "set_tooltip";
      auto text = optional_string_arg(call, tooltip ? "tooltip" : "title");
      if (!text) return std::move(text).take_error();
      (tooltip ? icon.tooltip : icon.title) = text->value_or("");
    } else if (command == "set_visible") {
      auto visible = bool_arg(call, "visible");
      if (!visible) return std::move(visible).take_error();
      icon.visible = *visible;
    } else if (command == "set_show_menu_on_left_click") {
      auto on_left = bool_arg(call, "onLeft");
      if (!on_left) return std::move(on_left).take_error();
      icon.menu_on_left_click = *on_left;
    }
    // set_temp_dir_path: the icon goes over the bus as pixels; no file is
    // written anywhere. set_icon_as_template: see above.
    return {};
  }

  std::map<std::string, TrayIcon> icons_;
  std::uint64_t made_ = 0;
};

}  // namespace

std::unique_ptr<Plugin> tray() {
  return std::make_unique<TrayService>();
}

}  // namespace tavro::fw::services
