#include "framework/gtk/gtk_find_bar.h"

#include <gtk/gtk.h>

namespace tavro::fw::gtk {

namespace {

// Case does not matter, as in every browser's find bar, and the steps go
// round from the last match to the first.
constexpr guint32 kFindOptions =
    WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;

// Widgets go with the window and the finder with the view, which may both
// end before the bar does: each pointer the bar keeps turns null then.
void watch(gpointer object, gpointer* pointer) {
  g_object_add_weak_pointer(G_OBJECT(object), pointer);
}

void unwatch(gpointer object, gpointer* pointer, gpointer data) {
  if (!object) return;
  g_signal_handlers_disconnect_by_data(object, data);
  g_object_remove_weak_pointer(G_OBJECT(object), pointer);
}

GtkWidget* icon_button(const char* icon, const char* name) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_tooltip_text(button, name);
  atk_object_set_name(gtk_widget_get_accessible(button), name);
  gtk_widget_set_focus_on_click(button, FALSE);
  return button;
}

}  // namespace

FindBar::FindBar(WebKitWebView* view)
    : view_(view), finder_(webkit_web_view_get_find_controller(view)) {
  watch(view_, reinterpret_cast<gpointer*>(&view_));
  watch(finder_, reinterpret_cast<gpointer*>(&finder_));

  entry_ = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), "Localizar na página");
  gtk_entry_set_width_chars(GTK_ENTRY(entry_), 28);
  atk_object_set_name(gtk_widget_get_accessible(entry_), "Localizar na página");
  count_ = gtk_label_new("");
  gtk_label_set_width_chars(GTK_LABEL(count_), 18);
  gtk_label_set_xalign(GTK_LABEL(count_), 0);
  GtkWidget* previous = icon_button("go-up-symbolic", "Resultado anterior");
  GtkWidget* next = icon_button("go-down-symbolic", "Próximo resultado");
  GtkWidget* closer = icon_button("window-close-symbolic", "Fechar a busca");

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_pack_start(GTK_BOX(row), entry_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), previous, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), next, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), count_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), closer, FALSE, FALSE, 0);
  gtk_widget_show_all(row);

  // The desktop's search bar gives the row its look and slides it in; its
  // own handling of keys is not used, so that every key the bar answers to
  // is decided here.
  bar_ = gtk_search_bar_new();
  gtk_search_bar_set_show_close_button(GTK_SEARCH_BAR(bar_), FALSE);
  gtk_container_add(GTK_CONTAINER(bar_), row);
  gtk_widget_show(bar_);
  watch(bar_, reinterpret_cast<gpointer*>(&bar_));
  watch(entry_, reinterpret_cast<gpointer*>(&entry_));
  watch(count_, reinterpret_cast<gpointer*>(&count_));
  buttons_ = {previous, next, closer};
  for (GtkWidget*& button : buttons_) watch(button, reinterpret_cast<gpointer*>(&button));

  g_signal_connect(entry_, "search-changed", G_CALLBACK(&FindBar::on_search_changed), this);
  g_signal_connect(entry_, "key-press-event", G_CALLBACK(&FindBar::on_entry_key), this);
  g_signal_connect_swapped(previous, "clicked",
                           G_CALLBACK(+[](FindBar* self) { self->step(FindStep::Previous); }),
                           this);
  g_signal_connect_swapped(next, "clicked",
                           G_CALLBACK(+[](FindBar* self) { self->step(FindStep::Next); }), this);
  g_signal_connect_swapped(closer, "clicked", G_CALLBACK(+[](FindBar* self) { self->close(); }),
                           this);
  g_signal_connect(finder_, "found-text", G_CALLBACK(&FindBar::on_found), this);
  g_signal_connect(finder_, "failed-to-find-text", G_CALLBACK(&FindBar::on_not_found), this);
}

FindBar::~FindBar() {
  unwatch(finder_, reinterpret_cast<gpointer*>(&finder_), this);
  unwatch(view_, reinterpret_cast<gpointer*>(&view_), this);
  unwatch(count_, reinterpret_cast<gpointer*>(&count_), this);
  unwatch(entry_, reinterpret_cast<gpointer*>(&entry_), this);
  for (GtkWidget*& button : buttons_) unwatch(button, reinterpret_cast<gpointer*>(&button), this);
  unwatch(bar_, reinterpret_cast<gpointer*>(&bar_), this);
}

bool FindBar::is_open() const {
  return bar_ && gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(bar_));
}

void FindBar::open() {
  if (!bar_ || !entry_) return;
  const bool was_open = is_open();
  gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(bar_), TRUE);
  gtk_widget_grab_focus(entry_);
  gtk_editable_select_region(GTK_EDITABLE(entry_), 0, -1);
  // The page may have changed while the bar was away.
  if (!was_open) search_anew();
}

void FindBar::close() {
  if (!bar_) return;
  gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(bar_), FALSE);
  if (finder_) webkit_find_controller_search_finish(finder_);
  asked_.clear();
  matches_.clear();
  show_count();
  if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void FindBar::step(FindStep step) {
  if (!entry_ || !finder_) return;
  if (!is_open()) {
    open();
    return;
  }
  if (*gtk_entry_get_text(GTK_ENTRY(entry_)) == '\0') return;
  // A step before any search has found something starts from the first.
  if (asked_.empty() && matches_.label().empty()) {
    search_anew();
    return;
  }
  ask(step);
  if (step == FindStep::Next) {
    webkit_find_controller_search_next(finder_);
  } else {
    webkit_find_controller_search_previous(finder_);
  }
}

void FindBar::search_anew() {
  if (!entry_ || !finder_) return;
  const char* text = gtk_entry_get_text(GTK_ENTRY(entry_));
  if (*text == '\0') {
    webkit_find_controller_search_finish(finder_);
    asked_.clear();
    matches_.clear();
    show_count();
    return;
  }
  ask(FindStep::First);
  webkit_find_controller_search(finder_, text, kFindOptions, FindMatches::kMostCounted);
}

void FindBar::ask(FindStep step) {
  asked_.push_back(step);
}

void FindBar::answered(unsigned count) {
  // An answer that nothing here asked for (a search started before the bar
  // was last closed) says nothing about the text now in the entry.
  if (asked_.empty()) return;
  const FindStep step = asked_.front();
  asked_.pop_front();
  if (count == 0) {
    matches_.not_found();
  } else if (step == FindStep::First) {
    matches_.found(count);
  } else {
    matches_.stepped(step);
  }
  show_count();
}

void FindBar::show_count() {
  if (count_) gtk_label_set_text(GTK_LABEL(count_), matches_.label().c_str());
}

void FindBar::on_search_changed(GtkSearchEntry*, gpointer data) {
  static_cast<FindBar*>(data)->search_anew();
}

gboolean FindBar::on_entry_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<FindBar*>(data);
  const GdkModifierType held = static_cast<GdkModifierType>(
      event->state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK));
  const bool plain = (held & ~GDK_SHIFT_MASK) == 0;
  const FindStep way = (held & GDK_SHIFT_MASK) ? FindStep::Previous : FindStep::Next;
  switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
    case GDK_KEY_F3:
      if (!plain) return FALSE;
      self->step(way);
      return TRUE;
    case GDK_KEY_Escape:
      if (held != 0) return FALSE;
      self->close();
      return TRUE;
    default:
      return FALSE;
  }
}

void FindBar::on_found(WebKitFindController*, guint count, gpointer data) {
  // The engine reports more matches than it counts as the largest number.
  static_cast<FindBar*>(data)->answered(count);
}

void FindBar::on_not_found(WebKitFindController*, gpointer data) {
  static_cast<FindBar*>(data)->answered(0);
}

}  // namespace tavro::fw::gtk
