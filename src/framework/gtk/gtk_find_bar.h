#pragma once

#include <webkit2/webkit2.h>

#include <array>
#include <deque>

#include "framework/find_matches.h"

namespace tavro::fw::gtk {

// The window's find bar: the desktop's own search bar with an entry, the
// count of matches, buttons for the previous and next match and one that
// closes it. It finds in the page of one web view. The window owns it and
// places widget() below the view.
class FindBar {
 public:
  explicit FindBar(WebKitWebView* view);
  ~FindBar();
  FindBar(const FindBar&) = delete;
  FindBar& operator=(const FindBar&) = delete;

  GtkWidget* widget() const { return bar_; }
  bool is_open() const;
  // Shows the bar, or brings it back to the front: the focus in its entry,
  // the text there selected, so that typing replaces it.
  void open();
  // Hides the bar, takes the matches' marks off the page and gives the focus
  // back to the page.
  void close();
  // Goes to the next or previous match of the text in the entry.
  void step(FindStep step);

 private:
  void search_anew();
  void ask(FindStep step);
  void answered(unsigned count);
  void show_count();

  static void on_search_changed(GtkSearchEntry*, gpointer);
  static gboolean on_entry_key(GtkWidget*, GdkEventKey*, gpointer);
  static void on_found(WebKitFindController*, guint count, gpointer);
  static void on_not_found(WebKitFindController*, gpointer);

  WebKitWebView* view_;
  WebKitFindController* finder_;
  GtkWidget* bar_ = nullptr;
  GtkWidget* entry_ = nullptr;
  GtkWidget* count_ = nullptr;
  std::array<GtkWidget*, 3> buttons_{};
  FindMatches matches_;
  // What each search under way was asked for, in the order the engine
  // answers them.
  std::deque<FindStep> asked_;
};

}  // namespace tavro::fw::gtk
