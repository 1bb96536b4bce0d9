#include <memory>
#include <optional>
#include <string>

#include "framework/gtk/gtk_download_bar.h"
#include "framework/gtk/gtk_window.h"

// The window's part in the web view's own downloads: where each one is
// written, how it ended, and what the window's download bar tells the user
// of it.

namespace tavro::fw::gtk {

void GtkWebWindow::track_download(WebKitDownload* download) {
  struct State {
    std::weak_ptr<GtkWebWindow> window;
    bool failed = false;
    // The name the bar gives it.
    std::string name;
  };
  auto* state = new State{weak_from_this()};
  g_object_set_data_full(G_OBJECT(download), "tavro-download", state,
                         [](gpointer p) { delete static_cast<State*>(p); });

  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer data) -> gboolean {
                     auto* s = static_cast<State*>(data);
                     auto self = s->window.lock();
                     if (!self || !self->hooks_.download_requested) return FALSE;
                     WebKitURIRequest* request = webkit_download_get_request(d);
                     std::string url = request ? webkit_uri_request_get_uri(request) : "";
                     s->name = suggested ? suggested : "";
                     auto target = self->hooks_.download_requested(url, s->name);
                     if (!target) {
                       webkit_download_cancel(d);
                       return TRUE;
                     }
                     s->name = *target;
                     if (self->download_bar_) self->download_bar_->started(s, s->name);
                     // The engine replaces whatever it finds under the names it
                     // writes, and follows links there: the hook hands it a
                     // path in a folder of the shell's own that holds nothing
                     // else, and nothing it finds is to be replaced.
                     webkit_download_set_allow_overwrite(d, FALSE);
                     webkit_download_set_destination(d, target->c_str());
                     return TRUE;
                   }),
                   state);
  g_signal_connect(
      download, "received-data", G_CALLBACK(+[](WebKitDownload* d, guint64, gpointer data) {
        auto* s = static_cast<State*>(data);
        auto self = s->window.lock();
        if (!self || !self->download_bar_) return;
        const guint64 received = webkit_download_get_received_data_length(d);
        WebKitURIResponse* response = webkit_download_get_response(d);
        const guint64 length = response ? webkit_uri_response_get_content_length(response) : 0;
        self->download_bar_->progressed(s, length > 0 ? static_cast<double>(received) / length : -1,
                                        received);
      }),
      state);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer data) {
                     static_cast<State*>(data)->failed = true;
                   }),
                   state);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer data) {
                     auto* s = static_cast<State*>(data);
                     auto self = s->window.lock();
                     if (!self || !self->hooks_.download_finished) return;
                     WebKitURIRequest* request = webkit_download_get_request(d);
                     std::string url = request ? webkit_uri_request_get_uri(request) : "";
                     std::optional<std::string> path;
                     if (const char* destination = webkit_download_get_destination(d)) {
                       path = destination;
                     }
                     const auto arrived = self->hooks_.download_finished(
                         url, path,
                         s->failed ? DownloadOutcome::Failed : DownloadOutcome::Succeeded);
                     if (!self->download_bar_) return;
                     if (arrived) {
                       self->download_bar_->arrived(s, *arrived);
                     } else {
                       self->download_bar_->failed(s, s->name);
                     }
                   }),
                   state);
}

}  // namespace tavro::fw::gtk
