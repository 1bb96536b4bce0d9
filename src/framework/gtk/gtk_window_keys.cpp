#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "framework/gtk/gtk_find_bar.h"
#include "framework/gtk/gtk_window.h"

// What the keyboard, the wheel and the mouse's side buttons do in the window:
// zoom (on every page, the boot page too), the find bar, printing, back,
// forward and reload (on the application's pages only). The page hears every
// key first; only a key it leaves alone, one it neither takes with
// preventDefault nor uses itself, reaches the window. Alt+Left and Alt+Right
// never reach it (the engine keeps them), so the page script history.js
// answers those. The mouse's back and forward buttons are the window's: the
// engine tells the window nothing of what the page did with them.

namespace tavro::fw::gtk {

namespace {

// The modifiers that make a key another shortcut. Caps Lock and Num Lock are
// not among them: Ctrl+F is Ctrl+F with either on.
constexpr guint kShortcutModifiers = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK |
                                     GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK;

}  // namespace

void GtkWebWindow::attach_keys() {
  if (callbacks_.zoom_file) {
    webkit_web_view_set_zoom_level(view_, load_zoom(*callbacks_.zoom_file));
  }

  // The bar goes above whatever the window shows, in a column of its own,
  // so that the window's content stays as it was built.
  find_bar_ = std::make_shared<FindBar>(view_);
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(window_));
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), find_bar_->widget(), FALSE, FALSE, 0);
  if (content) {
    g_object_ref(content);
    gtk_container_remove(GTK_CONTAINER(window_), content);
    gtk_box_pack_start(GTK_BOX(column), content, TRUE, TRUE, 0);
    g_object_unref(content);
  }
  gtk_container_add(GTK_CONTAINER(window_), column);
  gtk_widget_show(column);

  // After the window's own handling, which hands the key to the focused
  // widget: the web view passes on only the keys that the page left alone.
  g_signal_connect_after(window_, "key-press-event", G_CALLBACK(&GtkWebWindow::on_key_press), this);
  // Before the web view's own handling: Ctrl with the wheel zooms instead
  // of scrolling the page.
  g_signal_connect(view_, "scroll-event", G_CALLBACK(&GtkWebWindow::on_scroll), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkWebWindow::on_button_press), this);
  g_signal_connect(view_, "print", G_CALLBACK(&GtkWebWindow::on_print), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebWindow::on_keys_load_changed), this);
}

// The boot page (or nothing yet) is shown: the page of the shell's own
// scheme, which offers zoom and nothing else.
bool GtkWebWindow::on_local_page() const {
  return local_page_shown_;
}

bool GtkWebWindow::is_local_url(const char* uri) const {
  const std::string_view entry = entry_url_;
  return !uri || entry.empty() ||
         std::string_view(uri).starts_with(entry.substr(0, entry.find(':') + 1));
}

// Back (-1) or forward (1) in the page's history. The boot page is never
// gone back to: it starts the shell and is no page of the application.
bool GtkWebWindow::step_history(int steps) {
  if (on_local_page()) return false;
  WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view_);
  WebKitBackForwardListItem* item =
      list ? webkit_back_forward_list_get_nth_item(list, steps) : nullptr;
  if (!item) return false;
  if (!is_local_url(webkit_back_forward_list_item_get_uri(item))) {
    webkit_web_view_go_to_back_forward_list_item(view_, item);
  }
  return true;
}

bool GtkWebWindow::reload(bool afresh) {
  if (on_local_page()) return false;
  if (afresh) {
    webkit_web_view_reload_bypass_cache(view_);
  } else {
    webkit_web_view_reload(view_);
  }
  return true;
}

bool GtkWebWindow::take_key(const GdkEventKey& event) {
  // A hidden window gets no keys from the user; nothing is done for one.
  if (destroyed_ || !is_visible()) return false;
  const guint held = event.state & kShortcutModifiers;
  const bool shift = (held & GDK_SHIFT_MASK) != 0;
  const guint others = held & ~GDK_SHIFT_MASK;
  if (others == GDK_CONTROL_MASK) {
    switch (event.keyval) {
      // Ctrl++ is Ctrl+Shift+= on most layouts, so Shift may be held.
      case GDK_KEY_plus:
      case GDK_KEY_equal:
      case GDK_KEY_KP_Add:
        zoom(ZoomStep::In);
        return true;
      case GDK_KEY_minus:
      case GDK_KEY_KP_Subtract:
        zoom(ZoomStep::Out);
        return true;
      case GDK_KEY_0:
      case GDK_KEY_KP_0:
        if (shift) return false;
        zoom(ZoomStep::Reset);
        return true;
      case GDK_KEY_f:
      case GDK_KEY_F:
        if (shift || on_local_page()) return false;
        find_bar_->open();
        return true;
      // Ctrl+Shift+R reloads without the cache, as in a browser.
      case GDK_KEY_r:
      case GDK_KEY_R:
        return reload(shift);
      case GDK_KEY_p:
      case GDK_KEY_P:
        if (shift || on_local_page()) return false;
        // The dialog runs a loop of its own until it is answered; it starts
        // once the engine has finished handing over this key.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            +[](gpointer data) -> gboolean {
              if (auto self = static_cast<std::weak_ptr<GtkWebWindow>*>(data)->lock()) {
                self->print_page();
              }
              return G_SOURCE_REMOVE;
            },
            new std::weak_ptr<GtkWebWindow>(weak_from_this()),
            [](gpointer data) { delete static_cast<std::weak_ptr<GtkWebWindow>*>(data); });
        return true;
      default:
        return false;
    }
  }
  if (others != 0) return false;
  if (event.keyval == GDK_KEY_F5) return reload(shift);
  if (event.keyval == GDK_KEY_F3 && !on_local_page()) {
    find_bar_->step(shift ? FindStep::Previous : FindStep::Next);
    return true;
  }
  if (event.keyval == GDK_KEY_Escape && !shift && find_bar_->is_open()) {
    find_bar_->close();
    return true;
  }
  return false;
}

void GtkWebWindow::zoom(ZoomStep step) {
  const double before = webkit_web_view_get_zoom_level(view_);
  const double after = zoomed(before, step);
  if (after == before) return;
  webkit_web_view_set_zoom_level(view_, after);
  if (!callbacks_.zoom_file) return;
  auto saved = save_zoom(*callbacks_.zoom_file, after);
  // Once is enough: the level still applies for this run.
  if (!saved && !zoom_save_failed_) {
    zoom_save_failed_ = true;
    std::fprintf(stderr, "tavro: o nível de zoom não pôde ser guardado para a próxima vez: %s\n",
                 saved.error().c_str());
  }
}

void GtkWebWindow::print_page() {
  if (destroyed_ || !is_visible() || on_local_page()) return;
  // The application may let the window go while the dialog is up.
  auto keep = shared_from_this();
  WebKitPrintOperation* operation = webkit_print_operation_new(view_);
  const WebKitPrintOperationResponse response =
      webkit_print_operation_run_dialog(operation, GTK_WINDOW(window_));
  if (response == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
    // Printing goes on after the dialog; the operation lives until it ends.
    g_signal_connect(operation, "finished", G_CALLBACK(g_object_unref), nullptr);
    return;
  }
  g_object_unref(operation);
}

namespace {

// The print dialogs of the process. Their type is known only by name here:
// its header belongs to another library than GTK's own.
std::vector<GtkWidget*> print_dialogs() {
  std::vector<GtkWidget*> found;
  const GType type = g_type_from_name("GtkPrintUnixDialog");
  if (type == 0) return found;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type)) found.push_back(GTK_WIDGET(it->data));
  }
  g_list_free(toplevels);
  return found;
}

}  // namespace

void GtkWebWindow::end_print_dialogs() {
  for (GtkWidget* dialog : print_dialogs()) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  }
}

gboolean GtkWebWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  return self->take_key(*event) ? TRUE : FALSE;
}

// The mouse's back and forward buttons (X buttons 8 and 9). The page still
// hears the press.
gboolean GtkWebWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_ || event->type != GDK_BUTTON_PRESS || !self->is_visible()) return FALSE;
  if (event->button == 8) self->step_history(-1);
  if (event->button == 9) self->step_history(1);
  return FALSE;
}

gboolean GtkWebWindow::on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if ((event->state & kShortcutModifiers) != GDK_CONTROL_MASK || self->destroyed_) return FALSE;
  switch (event->direction) {
    case GDK_SCROLL_UP:
      self->zoom(ZoomStep::In);
      return TRUE;
    case GDK_SCROLL_DOWN:
      self->zoom(ZoomStep::Out);
      return TRUE;
    case GDK_SCROLL_SMOOTH: {
      // A touchpad scrolls in fine steps; a whole wheel notch's worth makes
      // one step of zoom.
      double dx = 0, dy = 0;
      if (!gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(event), &dx, &dy)) return FALSE;
      self->scrolled_ += dy;
      while (self->scrolled_ <= -1) {
        self->zoom(ZoomStep::In);
        self->scrolled_ += 1;
      }
      while (self->scrolled_ >= 1) {
        self->zoom(ZoomStep::Out);
        self->scrolled_ -= 1;
      }
      return TRUE;
    }
    default:
      // Sideways: the page's to scroll.
      return FALSE;
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// The wait after a page's first print dialog, and the longest it grows to.
constexpr Clock::duration kFirstPrintPause = std::chrono::seconds(2);
constexpr Clock::duration kLongestPrintPause = std::chrono::seconds(32);
// A page that has not asked for this long since its last dialog went starts
// again from the first wait.
constexpr Clock::duration kPrintCalm = std::chrono::seconds(60);

// The print dialog that is up, if any.
GtkWidget* print_dialog_up() {
  for (GtkWidget* dialog : print_dialogs()) {
    if (gtk_widget_get_visible(dialog)) return dialog;
  }
  return nullptr;
}

}  // namespace

bool GtkWebWindow::page_may_print() {
  const Clock::time_point now = Clock::now();
  if (page_print_pause_ != Clock::duration::zero() && now < page_print_ended_ + page_print_pause_) {
    if (!page_print_refusal_told_) {
      page_print_refusal_told_ = true;
      std::fprintf(stderr,
                   "tavro: aviso: a página pediu de novo para imprimir logo depois de fechado o "
                   "diálogo de impressão; o pedido foi ignorado\n");
    }
    return false;
  }
  page_print_refusal_told_ = false;
  page_print_pause_ =
      page_print_pause_ == Clock::duration::zero() || now - page_print_ended_ > kPrintCalm
          ? kFirstPrintPause
          : std::min(page_print_pause_ * 2, kLongestPrintPause);
  // Should the dialog never be found, the wait counts from the request.
  page_print_ended_ = now;
  return true;
}

// The engine runs the dialog of a page's print() in a loop of its own once
// this window's handler has let it: the dialog is looked for from that loop,
// and the moment it goes is kept.
void GtkWebWindow::watch_page_print_dialog() {
  struct Watch {
    std::weak_ptr<GtkWebWindow> window;
    int tries = 0;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      +[](gpointer data) -> gboolean {
        auto* watch = static_cast<Watch*>(data);
        auto self = watch->window.lock();
        if (!self || self->destroyed_) return G_SOURCE_REMOVE;
        if (GtkWidget* dialog = print_dialog_up()) {
          auto* kept = new std::weak_ptr<GtkWebWindow>(self);
          g_signal_connect_data(
              dialog, "hide", G_CALLBACK(+[](GtkWidget*, gpointer window) {
                if (auto alive = static_cast<std::weak_ptr<GtkWebWindow>*>(window)->lock()) {
                  alive->page_print_ended_ = Clock::now();
                }
              }),
              kept,
              +[](gpointer window, GClosure*) {
                delete static_cast<std::weak_ptr<GtkWebWindow>*>(window);
              },
              G_CONNECT_DEFAULT);
          return G_SOURCE_REMOVE;
        }
        return ++watch->tries < 40 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new Watch{weak_from_this()}, +[](gpointer data) { delete static_cast<Watch*>(data); });
}

// window.print(): the engine shows the desktop's print dialog unless told
// not to, which it is for a hidden window, for the boot page, and for a page
// that asks again too soon after its last dialog went.
gboolean GtkWebWindow::on_print(WebKitWebView*, WebKitPrintOperation*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_ || !self->is_visible() || self->on_local_page()) return TRUE;
  if (!self->page_may_print()) return TRUE;
  self->watch_page_print_dialog();
  return FALSE;
}

// A new page has other matches, or none: the bar closes rather than show the
// count of the page before. What the window shows is judged by the page
// that committed, not by the one a load under way goes to.
void GtkWebWindow::on_keys_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  self->local_page_shown_ = self->is_local_url(webkit_web_view_get_uri(view));
  if (self->find_bar_ && self->find_bar_->is_open()) self->find_bar_->close();
}

}  // namespace tavro::fw::gtk
