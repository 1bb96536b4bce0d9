#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tavro::fw::gtk {

// A bar across the window above the page that puts one message to the user
// with a row of buttons: the permission prompts, and any other message of the
// window's own that needs an answer or a look. It stands in the page's place
// on screen, so the page must not be able to answer it for the user:
//
// - its buttons never take the keyboard focus, so no key the user meant for
//   the page (Tab or Shift+Tab out of a field, then Space or Return) reaches
//   them;
// - for a moment after it appears, after its message changes and after its
//   window is mapped again, its buttons take no press, so that a click aimed
//   at the page at that spot (the second click of a double-click on a page
//   button placed where a button of the bar is about to appear) answers
//   nothing. A press in that moment is not kept for later either: the button
//   never saw it.
//
// The window owns it and packs widget() where it belongs. Main thread only.
class MessageBar {
 public:
  // How long the buttons take no press, as browsers guard their prompts.
  static constexpr guint kSettleMs = 1000;

  explicit MessageBar(GtkMessageType type);
  ~MessageBar();
  MessageBar(const MessageBar&) = delete;
  MessageBar& operator=(const MessageBar&) = delete;

  GtkWidget* widget() const { return bar_; }
  bool is_shown() const { return answered_ != nullptr; }

  // Shows `text` with one button per label, in this order, in place of what
  // the bar showed before (whose listener is dropped unheard). `answered`
  // hears, once, the index of the button the user pressed; the bar is hidden
  // before it is called.
  void show(const std::string& text, const std::vector<std::string>& buttons,
            std::function<void(std::size_t button)> answered);
  // Hides the bar; its listener is dropped unheard.
  void hide();
  // The window has been mapped again: what it shows is new to the user's eye.
  void window_mapped();

 private:
  void settle();
  static void on_response(GtkInfoBar*, gint response, gpointer data);

  GtkWidget* bar_ = nullptr;  // a reference of our own
  GtkWidget* label_ = nullptr;
  std::function<void(std::size_t)> answered_;
  guint settle_timer_ = 0;
};

}  // namespace tavro::fw::gtk
