#pragma once

// Icons in the desktop's tray, by the StatusNotifierItem protocol on the
// session bus: each icon is an item on a connection of its own, which the
// desktop's StatusNotifierWatcher is told of; closing the connection takes
// the icon away.

#include <map>
#include <memory>
#include <string>

#include "core/result.h"
#include "framework/backend.h"

namespace tavro::fw::gtk {

class TrayIcons {
 public:
  TrayIcons();
  ~TrayIcons();
  TrayIcons(const TrayIcons&) = delete;
  TrayIcons& operator=(const TrayIcons&) = delete;

  Result<void> show(const TrayIcon& icon, TrayHooks hooks);
  void remove(const std::string& id);

  struct Item;

 private:
  std::map<std::string, std::unique_ptr<Item>> items_;
  bool told_no_host_ = false;
};

}  // namespace tavro::fw::gtk
