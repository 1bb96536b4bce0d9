// The native file chooser over the window. GtkFileChooserNative goes
// through the desktop's file chooser portal where GTK uses one (a sandboxed
// desktop: Flatpak, Snap, or GTK_USE_PORTAL=1), else it shows GTK's own
// dialog.

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "framework/gtk/gtk_window.h"

namespace tavro::fw::gtk {

namespace {

// Only an absolute path names a place: a relative one would be taken from
// the shell's working folder, which means nothing to the page.
bool is_folder(const std::string& path) {
  return g_path_is_absolute(path.c_str()) && g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
}

// GTK 3 matches patterns by case; a filter for "png" takes "PNG" too.
std::string any_case_pattern(const std::string& extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

void start_at(GtkFileChooser* chooser, const FileChooser& spec) {
  const std::string& path = spec.default_path;
  if (path.empty()) return;
  if (is_folder(path)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  g_autofree char* folder = g_path_get_dirname(path.c_str());
  g_autofree char* name = g_path_get_basename(path.c_str());
  if (is_folder(folder)) gtk_file_chooser_set_current_folder(chooser, folder);
  if (spec.save) {
    gtk_file_chooser_set_current_name(chooser, name);
  } else if (g_path_is_absolute(path.c_str()) && g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    gtk_file_chooser_select_filename(chooser, path.c_str());
  }
}

struct Pending {
  GtkFileChooserNative* native;
  std::function<void(Result<ChosenFiles>)> chosen;
};

void answered(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  ChosenFiles files;
  if (response == GTK_RESPONSE_ACCEPT) {
    files.emplace();
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = names; item; item = item->next) {
      auto* name = static_cast<char*>(item->data);
      // Names that are not UTF-8 are shown as their display name, which
      // the page can show but not open.
      g_autofree char* text = g_filename_to_utf8(name, -1, nullptr, nullptr, nullptr);
      g_autofree char* shown = text ? nullptr : g_filename_display_name(name);
      files->emplace_back(text ? text : shown);
    }
    g_slist_free_full(names, g_free);
  }
  g_object_unref(pending->native);
  pending->chosen(std::move(files));
}

}  // namespace

void GtkWebWindow::choose_files(const FileChooser& spec,
                                std::function<void(Result<ChosenFiles>)> chosen) {
  if (destroyed_) return chosen(fail("the window is closed"));
  const GtkFileChooserAction action = spec.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : spec.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                       : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = !spec.title.empty() ? spec.title.c_str()
                      : spec.save         ? "Salvar arquivo"
                      : spec.directory    ? (spec.multiple ? "Escolher pastas" : "Escolher pasta")
                      : spec.multiple     ? "Abrir arquivos"
                                          : "Abrir arquivo";
  const char* accept = spec.save ? "_Salvar" : spec.directory ? "_Escolher" : "_Abrir";
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title, GTK_WINDOW(window_), action, accept, "_Cancelar");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, spec.multiple && !spec.save);
  if (spec.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const FileFilter& filter : spec.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, any_case_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
  start_at(chooser, spec);
  auto* pending = new Pending{native, std::move(chosen)};
  g_signal_connect(native, "response", G_CALLBACK(answered), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace tavro::fw::gtk
