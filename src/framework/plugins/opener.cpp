#include <filesystem>
#include <string_view>

#include "framework/app.h"
#include "framework/plugins/plugins.h"
#include "platform/fs.h"

namespace tavro::fw::plugins {

namespace {

// Checks that `text` names an item that exists inside a folder: revealing it
// shows that folder and nothing else. A path that runs through a file
// ("<file>/x") names nothing, so the file is never taken for its folder.
Result<void> check_revealable(const std::string& text) {
  std::filesystem::path item(text);
  auto refuse = [&text](std::string_view why) {
    return fail("cannot reveal `" + text + "`: " + std::string(why));
  };
  if (!item.is_absolute()) return refuse("the path is not absolute");
  // "/a/b/" names "/a/b".
  while (!item.has_filename() && item != item.root_path()) item = item.parent_path();
  if (item == item.root_path()) return refuse("it is in no folder");
  if (!platform::exists(item)) return refuse("nothing is there");
  if (!platform::is_directory(item.parent_path())) return refuse("it is in no folder");
  return {};
}

class Opener final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }

  bool handle(std::string_view command, Invoke& call, const AppHandle& app) override {
    if (command == "open_url") {
      auto url = string_arg(call, "url");
      if (!url) return call.reply->reject(url.error()), true;
      // Naming a particular program to open the URL with is not offered: the
      // desktop's handler for the scheme decides.
      if (auto with = call.args.find("with"); with != call.args.end() && !with->is_null()) {
        return call.reply->reject("opening a URL with a named program is not allowed"), true;
      }
      if (auto allowed = check_opener_url(app.context().grants, *url); !allowed) {
        return call.reply->reject(allowed.error()), true;
      }
      auto opened = app.backend().open_with_default_handler(*url);
      if (opened) {
        call.reply->resolve(nullptr);
      } else {
        call.reply->reject(opened.error());
      }
      return true;
    }
    if (command == "reveal_item_in_dir") {
      std::vector<std::string> paths;
      if (auto path = call.args.find("path"); path != call.args.end() && path->is_string()) {
        paths.push_back(path->get<std::string>());
      } else if (auto list = call.args.find("paths"); list != call.args.end() && list->is_array()) {
        for (const auto& item : *list) {
          if (item.is_string()) paths.push_back(item.get<std::string>());
        }
      }
      if (paths.empty()) {
        return call.reply->reject(
                   "invalid args `path` for command `reveal_item_in_dir`: "
                   "command reveal_item_in_dir missing required key path"),
               true;
      }
      for (const auto& path : paths) {
        if (auto revealable = check_revealable(path); !revealable) {
          return call.reply->reject(revealable.error()), true;
        }
      }
      for (const auto& path : paths) {
        if (auto shown = app.backend().reveal_in_file_manager(path); !shown) {
          return call.reply->reject(shown.error()), true;
        }
      }
      call.reply->resolve(nullptr);
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> opener() {
  return std::make_unique<Opener>();
}

}  // namespace tavro::fw::plugins
