/*
 * Shows one download at a time in a GTK info bar. The calls for a start, an arrival or a failure
 * each make their download the current one and go through show(), which sets the state, text and
 * visible widgets together and restarts the settle time. Progress changes the bar only for the
 * current download while it runs. Presses come back through on_response, which checks state, path
 * and elapsed time before calling an action.
 */
#include "framework/gtk/gtk_download_bar.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavro::fw::gtk {

namespace {

// Positive, because GTK's own responses, such as GTK_RESPONSE_CLOSE, are negative and reach the
// same handler.
enum Response { kOpen = 1, kReveal = 2 };

// A press this soon after the bar changed is not taken as an answer to it.
constexpr std::int64_t kSettleUs = G_USEC_PER_SEC;

// "“name”", with the name's last part only: the bar names the file, not
// where it lies.
std::string quoted(const std::string& path) {
  g_autofree char* base = g_path_get_basename(path.c_str());
  // A name that is not UTF-8 is shown with what cannot be shown replaced.
  g_autofree char* shown = g_utf8_make_valid(base, -1);
  return std::string("“") + shown + "”";
}

GtkWidget* button(GtkInfoBar* bar, const char* label, int response) {
  GtkWidget* made = gtk_info_bar_add_button(bar, label, response);
  gtk_widget_set_can_focus(made, FALSE);
  gtk_widget_set_can_default(made, FALSE);
  return made;
}

}  // namespace

DownloadBar::DownloadBar(Actions actions) : actions_(std::move(actions)) {
  bar_ = gtk_info_bar_new();
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(bar_), TRUE);
  GtkWidget* content = gtk_info_bar_get_content_area(GTK_INFO_BAR(bar_));
  label_ = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(label_), 0);
  gtk_label_set_ellipsize(GTK_LABEL(label_), PANGO_ELLIPSIZE_MIDDLE);
  gtk_widget_show(label_);
  gtk_container_add(GTK_CONTAINER(content), label_);
  progress_ = gtk_progress_bar_new();
  gtk_widget_set_valign(progress_, GTK_ALIGN_CENTER);
  gtk_widget_set_size_request(progress_, 200, -1);
  // Visibility belongs to show() alone: without this, a gtk_widget_show_all() on a parent would
  // reveal the progress bar in every state.
  gtk_widget_set_no_show_all(progress_, TRUE);
  gtk_container_add(GTK_CONTAINER(content), progress_);
  open_ = button(GTK_INFO_BAR(bar_), "Abrir", kOpen);
  reveal_ = button(GTK_INFO_BAR(bar_), "Mostrar na pasta", kReveal);
  gtk_widget_set_no_show_all(open_, TRUE);
  gtk_widget_set_no_show_all(reveal_, TRUE);
  // The close button, which the bar makes itself, takes no focus either.
  GtkWidget* area = gtk_info_bar_get_action_area(GTK_INFO_BAR(bar_));
  g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* item = children; item; item = item->next) {
    gtk_widget_set_can_focus(GTK_WIDGET(item->data), FALSE);
  }
  // Keeps the bar hidden until the first download event, even when the window shows all its
  // children.
  gtk_widget_set_no_show_all(bar_, TRUE);
  g_signal_connect(bar_, "response", G_CALLBACK(&DownloadBar::on_response), this);
}

void DownloadBar::show(State state, const std::string& text) {
  state_ = state;
  // Progress updates leave this time alone, so a long download does not keep restarting the settle
  // time.
  changed_ = g_get_monotonic_time();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar_),
                                state == State::Failed ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO);
  gtk_label_set_text(GTK_LABEL(label_), text.c_str());
  gtk_widget_set_visible(progress_, state == State::Running);
  gtk_widget_set_visible(open_, state == State::Arrived);
  gtk_widget_set_visible(reveal_, state == State::Arrived);
  gtk_widget_show(bar_);
}

void DownloadBar::started(const void* id, const std::string& name) {
  current_ = id;
  path_.clear();
  name_ = quoted(name);
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), 0);
  show(State::Running, "Baixando " + name_ + "…");
}

// Progress of a download that another has since replaced in the bar is dropped, as is any that
// comes after the end was shown.
void DownloadBar::progressed(const void* id, double fraction, std::uint64_t received) {
  if (id != current_ || state_ != State::Running) return;
  GtkProgressBar* bar = GTK_PROGRESS_BAR(progress_);
  std::string done;
  if (fraction >= 0) {
    fraction = std::min(fraction, 1.0);
    gtk_progress_bar_set_fraction(bar, fraction);
    // Rounded down, so 0.999 reads "99 %" and "100 %" appears only once the fraction reaches 1.
    done = std::to_string(static_cast<int>(std::floor(fraction * 100))) + " %";
  } else {
    gtk_progress_bar_pulse(bar);
    g_autofree char* size = g_format_size(received);
    done = size;
  }
  // Said in words too, for whoever reads the bar rather than sees it.
  const std::string text = "Baixando " + name_ + ": " + done;
  // Many calls give the same whole percent; the label is set only when its words differ.
  if (text != gtk_label_get_text(GTK_LABEL(label_))) {
    gtk_label_set_text(GTK_LABEL(label_), text.c_str());
  }
}

// Takes over the bar even if another download is still running; that one's later progress is then
// ignored.
void DownloadBar::arrived(const void* id, const std::string& path) {
  current_ = id;
  path_ = path;
  show(State::Arrived, quoted(path) + " foi baixado.");
}

void DownloadBar::failed(const void* id, const std::string& name) {
  current_ = id;
  // An empty path leaves on_response with no file to hand to an action.
  path_.clear();
  show(State::Failed, "O download de " + quoted(name) + " falhou.");
}

void DownloadBar::on_response(GtkInfoBar*, gint response, gpointer data) {
  auto* self = static_cast<DownloadBar*>(data);
  // Closing is handled before the settle check, so it works at once and in any state. It only
  // hides the bar; the next show() brings it back.
  if (response == GTK_RESPONSE_CLOSE) {
    gtk_widget_hide(self->bar_);
    return;
  }
  if (g_get_monotonic_time() - self->changed_ < kSettleUs) return;
  if (self->state_ != State::Arrived || self->path_.empty()) return;
  // A copy, so the action's argument stays intact even if the action leads to a call that changes
  // path_.
  const std::string path = self->path_;
  if (response == kOpen && self->actions_.open) self->actions_.open(path);
  if (response == kReveal && self->actions_.reveal) self->actions_.reveal(path);
}

}  // namespace tavro::fw::gtk
