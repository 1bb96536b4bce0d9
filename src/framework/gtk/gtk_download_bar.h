#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tavro::fw::gtk {

// The bar that tells what became of the web view's downloads: the name of
// the one under way with its progress, then "Abrir" and "Mostrar na pasta"
// for a file that arrived, or that it failed. It shows the download that
// last started or ended. Its buttons never take the keyboard focus, and a
// press that comes within a moment of the bar changing is ignored, so that
// neither a key the user was typing nor a click meant for the page answers
// it. The window places widget() beside its permission prompt.
class DownloadBar {
 public:
  struct Actions {
    std::function<void(const std::string& path)> open;
    std::function<void(const std::string& path)> reveal;
  };
  explicit DownloadBar(Actions actions);
  DownloadBar(const DownloadBar&) = delete;
  DownloadBar& operator=(const DownloadBar&) = delete;

  GtkWidget* widget() const { return bar_; }

  // `id` tells downloads apart; the bar never reads it.
  void started(const void* id, const std::string& name);
  // `fraction` is below 0 when the size is not known.
  void progressed(const void* id, double fraction, std::uint64_t received);
  // The file arrived at `path`.
  void arrived(const void* id, const std::string& path);
  void failed(const void* id, const std::string& name);

 private:
  enum class State { Running, Arrived, Failed };
  void show(State state, const std::string& text);
  static void on_response(GtkInfoBar*, gint response, gpointer);

  Actions actions_;
  GtkWidget* bar_ = nullptr;
  GtkWidget* label_ = nullptr;
  GtkWidget* progress_ = nullptr;
  GtkWidget* open_ = nullptr;
  GtkWidget* reveal_ = nullptr;
  const void* current_ = nullptr;
  std::string path_;
  // The name of the download under way, as the bar shows it.
  std::string name_;
  State state_ = State::Running;
  // When the bar last changed what it offers, in g_get_monotonic_time().
  std::int64_t changed_ = 0;
};

}  // namespace tavro::fw::gtk
