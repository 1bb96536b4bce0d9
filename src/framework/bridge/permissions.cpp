/*
 * Builds the catalog of permissions for the framework's own commands and its plug-ins. Each group
 * of commands becomes a manifest in which every command has a permission of its own, and a set
 * named "default" collects those a page gets without asking for them one by one. The manifest
 * "core" then bundles the default sets of the core groups. The lists here are the source of both
 * the permission names and the command names, so a new command has to be entered in its group to
 * get a permission from this catalog, and the choice of list decides whether the default set
 * includes it.
 */
#include "framework/bridge/permissions.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace tavro::fw {
namespace {

std::string allow_name(std::string_view command) {
  // For example, "open_url" gives "allow-open-url". Two commands that differ only in "_" and "-"
  // would get the same name, so a group must not hold such a pair.
  std::string name = "allow-" + std::string(command);
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

// A manifest with one "allow-<command>" permission per command; the default
// set holds those of `defaults`, in order. `closed` commands get a permission
// that nothing grants by default.
PermissionManifest commands_manifest(std::string key, std::initializer_list<const char*> defaults,
                                     std::initializer_list<const char*> closed = {}) {
  PermissionManifest manifest;
  manifest.key = std::move(key);
  PermissionSet set{"default", {}};
  for (const char* command : defaults) {
    // Only the permission's name is rewritten with dashes; the command inside it keeps its
    // underscores, because that is how the page sends it. The last, empty field is the scope,
    // which the opener's URL permission below fills in.
    manifest.permissions.push_back({allow_name(command), {command}, {}});
    // The member must be spelled exactly as the permission's name, so both come from allow_name.
    // It carries no manifest key, as it belongs to the same manifest.
    set.members.push_back(allow_name(command));
  }
  for (const char* command : closed) {
    manifest.permissions.push_back({allow_name(command), {command}, {}});
  }
  // The set is added even when it has no members, so each manifest built here has exactly one set,
  // at the front.
  manifest.sets.push_back(std::move(set));
  return manifest;
}

}  // namespace

PermissionCatalog framework_permissions() {
  PermissionCatalog catalog;

  catalog.add(commands_manifest(
      "core:app", {"version", "name", "framework_version", "identifier", "bundle_type",
                   "register_listener", "remove_listener", "supports_multiple_windows"}));
  catalog.add(commands_manifest("core:event", {"listen", "unlisten", "emit", "emit_to"}));
  catalog.add(commands_manifest("core:image", {"new", "from_bytes", "from_path", "rgba", "size"}));
  catalog.add(commands_manifest("core:menu", {"new",
                                              "append",
                                              "prepend",
                                              "insert",
                                              "remove",
                                              "remove_at",
                                              "items",
                                              "get",
                                              "popup",
                                              "create_default",
                                              "set_as_app_menu",
                                              "set_as_window_menu",
                                              "text",
                                              "set_text",
                                              "is_enabled",
                                              "set_enabled",
                                              "set_accelerator",
                                              "set_as_windows_menu_for_nsapp",
                                              "set_as_help_menu_for_nsapp",
                                              "is_checked",
                                              "set_checked",
                                              "set_icon"}));
  catalog.add(commands_manifest("core:path", {"resolve_directory", "resolve", "normalize", "join",
                                              "dirname", "extname", "basename", "is_absolute"}));
  catalog.add(commands_manifest("core:resources", {"close"}));
  catalog.add(commands_manifest(
      "core:tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                    "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                    "set_icon_with_as_template", "set_show_menu_on_left_click"}));
  catalog.add(commands_manifest("core:webview", {"get_all_webviews", "webview_position",
                                                 "webview_size", "internal_toggle_devtools"}));
  // The first list mostly reads the state of windows and monitors; internal_toggle_maximize is the
  // exception that changes something. The second list holds commands that act on a window, so with
  // the default set alone a page can read a title but needs "allow-set-title" to change it. A new
  // command that alters a window belongs in the second list unless each page with the defaults
  // should have it.
  catalog.add(commands_manifest(
      "core:window", {"get_all_windows",    "scale_factor",
                      "inner_position",     "outer_position",
                      "inner_size",         "outer_size",
                      "is_fullscreen",      "is_minimized",
                      "is_maximized",       "is_focused",
                      "is_decorated",       "is_resizable",
                      "is_maximizable",     "is_minimizable",
                      "is_closable",        "is_visible",
                      "is_enabled",         "title",
                      "current_monitor",    "primary_monitor",
                      "monitor_from_point", "available_monitors",
                      "cursor_position",    "theme",
                      "is_always_on_top",   "activity_name",
                      "scene_identifier",   "internal_toggle_maximize"},
      {"show", "hide", "set_focus", "start_dragging", "set_title", "set_size", "set_position",
       "set_decorations", "set_fullscreen", "minimize", "maximize", "close", "destroy"}));

  // This manifest has no permissions of its own, only a set that refers to other sets by their
  // full names, key first. The list is kept by hand: a new "core:" group that is not entered here
  // stays out of the core defaults, even though the catalog holds it.
  PermissionManifest core;
  core.key = "core";
  core.sets.push_back({"default",
                       {"core:path:default", "core:event:default", "core:window:default",
                        "core:webview:default", "core:app:default", "core:image:default",
                        "core:resources:default", "core:menu:default", "core:tray:default"}});
  catalog.add(std::move(core));

  // The commands `ask` and `confirm` are left out of the default set, so a page that uses them
  // needs "allow-ask" or "allow-confirm" besides it.
  catalog.add(commands_manifest("dialog", {"message", "save", "open"}, {"ask", "confirm"}));

  // The manifest is held in a variable because it has to be completed before it is moved into the
  // catalog. Opening a path is not in the default set, unlike opening a URL.
  PermissionManifest opener =
      commands_manifest("opener", {"open_url", "reveal_item_in_dir"}, {"open_path"});
  // The URLs a page may have opened come as a scope of the plug-in as a
  // whole, granted with the default set.
  opener.permissions.push_back({"allow-default-urls",
                                {},
                                {Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}},
                                 Json{{"url", "http://*"}}, Json{{"url", "https://*"}}}});
  // The front set is the default one, the only set commands_manifest makes. Without this member
  // the default set would still include open_url but not the URL patterns that go with it.
  opener.sets.front().members.push_back("allow-default-urls");
  catalog.add(std::move(opener));

  // Both commands are in the default set, so granting it lets a page end or restart the
  // application.
  catalog.add(commands_manifest("process", {"exit", "restart"}));
  catalog.add(
      commands_manifest("updater", {"check", "download", "install", "download_and_install"}));
  return catalog;
}

}  // namespace tavro::fw
