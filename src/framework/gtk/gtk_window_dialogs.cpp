// The pages' own dialogs (alert, confirm, prompt, and the question a page
// that holds unsaved work asks before it is left) and the window's close.
//
// The engine holds the page's script while one of its dialogs is up, and
// gives the page the user's answer once it is closed: confirm() answers
// true or false, never a promise. The dialogs are the shell's, in its
// language; they belong to the window but hold no grab, so that the window
// can still be closed while a page keeps opening them.
//
// A close of the window asks the page first, as a browser does: the engine
// runs the page's beforeunload listeners, asks the user if one of them wants
// to keep its unsaved work, and reports the page's consent with the view's
// "close", which is also how a page's own window.close() arrives. A page
// that does not answer (its process hung, or busy with dialogs of its own)
// does not keep the window: a second close ends it at once.

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "framework/gtk/gtk_window.h"

namespace tavro::fw::gtk {

namespace {

// A page's text beyond this is cut: a dialog taller than the screen hides
// its own buttons.
constexpr glong kLongestDialogText = 2000;

std::string shown_text(const char* text) {
  if (!text) return {};
  if (g_utf8_strlen(text, -1) <= kLongestDialogText) return text;
  g_autofree char* cut = g_utf8_substring(text, 0, kLongestDialogText);
  return std::string(cut) + "…";
}

}  // namespace

void GtkWebWindow::attach_dialogs() {
  g_signal_connect(view_, "script-dialog", G_CALLBACK(&GtkWebWindow::on_script_dialog), this);
  g_signal_connect(view_, "close", G_CALLBACK(&GtkWebWindow::on_view_close), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebWindow::on_delete), this);
}

gboolean GtkWebWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* request,
                                        gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_) return FALSE;
  // One at a time: the engine asks for the next only once this one is
  // answered, but a dialog still up is answered "no" rather than left.
  self->answer_page_dialog(false);

  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  const bool leaving = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
  const char* title = gtk_window_get_title(GTK_WINDOW(self->window_));
  GtkWidget* dialog = nullptr;
  if (leaving) {
    const std::string question = self->close_asked_
                                     ? "Sair do " + std::string(title ? title : "aplicativo") + "?"
                                     : std::string("Sair desta página?");
    dialog = gtk_message_dialog_new(GTK_WINDOW(self->window_), GTK_DIALOG_DESTROY_WITH_PARENT,
                                    GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             "As alterações que você fez podem não ser salvas.");
    // Alt+S leaves, Alt+C or Escape stays.
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancelar", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Sair", GTK_RESPONSE_OK);
    // Staying is what a stray Return does: nothing is lost by it.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  } else {
    const std::string text = shown_text(webkit_script_dialog_get_message(request));
    dialog = gtk_message_dialog_new(
        GTK_WINDOW(self->window_), GTK_DIALOG_DESTROY_WITH_PARENT,
        type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
        GTK_BUTTONS_NONE, "%s", text.c_str());
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancelar", GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
      GtkWidget* entry = gtk_entry_new();
      const char* given = webkit_script_dialog_prompt_get_default_text(request);
      gtk_entry_set_text(GTK_ENTRY(entry), given ? given : "");
      gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
      gtk_widget_show(entry);
      gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))),
                       entry, FALSE, FALSE, 0);
      self->page_dialog_entry_ = entry;
    }
  }
  gtk_window_set_title(GTK_WINDOW(dialog), title ? title : "");
  g_signal_connect(
      dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer window) {
        static_cast<GtkWebWindow*>(window)->answer_page_dialog(response == GTK_RESPONSE_OK);
      }),
      self);
  self->page_dialog_ = dialog;
  self->page_dialog_request_ = webkit_script_dialog_ref(request);
  self->page_dialog_leaving_ = leaving;
  // The page waits for the answer; what is clicked or typed into it
  // meanwhile would reach it only afterwards.
  gtk_widget_set_sensitive(GTK_WIDGET(self->view_), FALSE);
  gtk_window_present(GTK_WINDOW(dialog));
  return TRUE;
}

void GtkWebWindow::answer_page_dialog(bool yes) {
  if (!page_dialog_request_) return;
  WebKitScriptDialog* request = std::exchange(page_dialog_request_, nullptr);
  GtkWidget* dialog = std::exchange(page_dialog_, nullptr);
  GtkWidget* entry = std::exchange(page_dialog_entry_, nullptr);
  const bool leaving = std::exchange(page_dialog_leaving_, false);
  switch (webkit_script_dialog_get_dialog_type(request)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(request, yes);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // A prompt cancelled answers null, which the engine gives for no text.
      if (yes && entry)
        webkit_script_dialog_prompt_set_text(request, gtk_entry_get_text(GTK_ENTRY(entry)));
      break;
    default:
      break;
  }
  // The user chose to stay: the close asked for is over.
  if (leaving && !yes) close_asked_ = false;
  webkit_script_dialog_close(request);
  webkit_script_dialog_unref(request);
  if (dialog) gtk_widget_destroy(dialog);
  if (!destroyed_) {
    gtk_widget_set_sensitive(GTK_WIDGET(view_), TRUE);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
}

// The window manager's close (the title bar's ✕, Alt+F4) and Window::close.
gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_) return FALSE;
  if (self->close_asked_) {
    // The page asks the user whether to leave: that question stands.
    if (self->page_dialog_ && self->page_dialog_leaving_) {
      gtk_window_present(GTK_WINDOW(self->page_dialog_));
      return TRUE;
    }
    // Asked before, and the page has neither let the window go nor asked.
    self->answer_page_dialog(false);
    return FALSE;
  }
  // A page whose process does not answer cannot be asked.
  if (!webkit_web_view_get_is_web_process_responsive(self->view_)) {
    self->answer_page_dialog(false);
    return FALSE;
  }
  // A dialog of the page's that is up holds the page: it is answered "no",
  // and the page then hears of the close.
  self->answer_page_dialog(false);
  self->close_asked_ = true;
  webkit_web_view_try_close(self->view_);
  return TRUE;
}

// The page lets the window go (a close asked for, or its own window.close()).
// The window goes once the engine has finished the signal of its view.
void GtkWebWindow::on_view_close(WebKitWebView*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_) return;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer weak) -> gboolean {
        auto window = static_cast<std::weak_ptr<GtkWebWindow>*>(weak)->lock();
        if (window && !window->destroyed_) {
          window->answer_page_dialog(false);
          gtk_widget_destroy(window->window_);
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<GtkWebWindow>(self->weak_from_this()),
      [](gpointer weak) { delete static_cast<std::weak_ptr<GtkWebWindow>*>(weak); });
}

}  // namespace tavro::fw::gtk
