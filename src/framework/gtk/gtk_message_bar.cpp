#include "framework/gtk/gtk_message_bar.h"

#include <utility>

namespace tavro::fw::gtk {

MessageBar::MessageBar(GtkMessageType type) {
  bar_ = GTK_WIDGET(g_object_ref_sink(gtk_info_bar_new()));
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar_), type);
  label_ = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(label_), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label_), 0);
  gtk_widget_show(label_);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar_))), label_);
  // Shown only with a message, never by the window's gtk_widget_show_all.
  gtk_widget_set_no_show_all(bar_, TRUE);
  g_signal_connect(bar_, "response", G_CALLBACK(&MessageBar::on_response), this);
}

MessageBar::~MessageBar() {
  if (settle_timer_ != 0) g_source_remove(settle_timer_);
  g_signal_handlers_disconnect_by_data(bar_, this);
  g_object_unref(bar_);
}

void MessageBar::show(const std::string& text, const std::vector<std::string>& buttons,
                      std::function<void(std::size_t)> answered) {
  // The buttons are made anew for each message, in the order given.
  GtkWidget* actions = gtk_info_bar_get_action_area(GTK_INFO_BAR(bar_));
  g_autoptr(GList) old = gtk_container_get_children(GTK_CONTAINER(actions));
  for (GList* item = old; item; item = item->next) gtk_widget_destroy(GTK_WIDGET(item->data));
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    // A plain label: no underscore in it makes a key that presses it.
    GtkWidget* button = gtk_button_new_with_label(buttons[i].c_str());
    gtk_widget_set_can_focus(button, FALSE);
    gtk_widget_set_focus_on_click(button, FALSE);
    gtk_widget_set_can_default(button, FALSE);
    gtk_widget_show(button);
    gtk_info_bar_add_action_widget(GTK_INFO_BAR(bar_), button, static_cast<gint>(i));
  }
  gtk_label_set_text(GTK_LABEL(label_), text.c_str());
  answered_ = std::move(answered);
  settle();
  gtk_widget_show(bar_);
}

void MessageBar::hide() {
  answered_ = nullptr;
  gtk_widget_hide(bar_);
}

void MessageBar::window_mapped() {
  if (is_shown()) settle();
}

// The buttons take presses again only once the bar has stood still for a
// moment; each new message or mapping starts the moment afresh.
void MessageBar::settle() {
  GtkWidget* actions = gtk_info_bar_get_action_area(GTK_INFO_BAR(bar_));
  gtk_widget_set_sensitive(actions, FALSE);
  if (settle_timer_ != 0) g_source_remove(settle_timer_);
  settle_timer_ = g_timeout_add(
      kSettleMs,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<MessageBar*>(data);
        self->settle_timer_ = 0;
        gtk_widget_set_sensitive(gtk_info_bar_get_action_area(GTK_INFO_BAR(self->bar_)), TRUE);
        return G_SOURCE_REMOVE;
      },
      this);
}

void MessageBar::on_response(GtkInfoBar*, gint response, gpointer data) {
  auto* self = static_cast<MessageBar*>(data);
  // Only the buttons answer (not the bar's Escape, which closes nothing
  // here), and only while their message is up and settled.
  if (response < 0 || !self->answered_ || self->settle_timer_ != 0) return;
  auto answered = std::move(self->answered_);
  self->answered_ = nullptr;
  gtk_widget_hide(self->bar_);
  answered(static_cast<std::size_t>(response));
}

}  // namespace tavro::fw::gtk
