/*
 * Turns the page commands "open" and "save" into a `FileChooser`, shows it over the calling window
 * and answers when the choice arrives. The arguments are checked option by option, and the first
 * bad one rejects the call before anything is shown. A shared flag, raised just before the chooser
 * is shown and lowered in its callback, keeps a second chooser from opening meanwhile.
 */
#include "framework/plugins/dialog_files.h"

#include "framework/app.h"

namespace tavro::fw::plugins {

namespace {

// The choices, under "options" as the page API sends them, or at the top.
const Json& options_of(const Invoke& call) {
  // The result refers into `call.args`, so it must not outlive the call. An "options" that is not
  // an object is passed over in favour of the top level.
  auto it = call.args.find("options");
  return it != call.args.end() && it->is_object() ? *it : call.args;
}

// Absent and null both mean empty text; a value of another type is an error, not a default.
Result<std::string> text_option(const Invoke& call, const Json& options, std::string_view key) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return std::string();
  if (!it->is_string()) return invalid_arg_type(call, key, *it, "a string");
  const auto& text = it->get_ref<const std::string&>();
  // JSON text may carry a NUL, at which a C string would end, so the path or title could be read
  // shorter than it was sent.
  if (text.find('\0') != std::string::npos) {
    return invalid_arg(call, key, "the text holds a NUL character");
  }
  return text;
}

// Absent and null both mean false.
Result<bool> flag_option(const Invoke& call, const Json& options, std::string_view key) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return false;
  if (!it->is_boolean()) return invalid_arg_type(call, key, *it, "a boolean");
  return it->get<bool>();
}

// [{"name": "Imagens", "extensions": ["png", "jpg"]}]
Result<std::vector<FileFilter>> filters_option(const Invoke& call, const Json& options) {
  constexpr std::string_view kKey = "filters";
  std::vector<FileFilter> filters;
  auto it = options.find(kKey);
  if (it == options.end() || it->is_null()) return filters;
  if (!it->is_array()) return invalid_arg_type(call, kKey, *it, "a sequence of filters");
  for (const Json& entry : *it) {
    if (!entry.is_object()) return invalid_arg_type(call, kKey, entry, "a filter");
    auto name = entry.find("name");
    auto extensions = entry.find("extensions");
    if (name == entry.end() || !name->is_string()) {
      return invalid_arg(call, kKey, "a filter needs a name");
    }
    if (extensions == entry.end() || !extensions->is_array()) {
      return invalid_arg(call, kKey, "a filter needs a sequence of extensions");
    }
    FileFilter filter{name->get<std::string>(), {}};
    for (const Json& extension : *extensions) {
      // The set of forbidden characters needs its explicit length 2, because a plain literal would
      // end at the NUL and leave only the slash.
      if (!extension.is_string() || extension.get_ref<const std::string&>().empty() ||
          extension.get_ref<const std::string&>().find_first_of(std::string_view("/\0", 2)) !=
              std::string::npos) {
        return invalid_arg_type(call, kKey, extension, "an extension");
      }
      std::string text = extension.get<std::string>();
      // Both spellings are accepted: ".png" and "png" are stored as "png". Only one leading dot
      // goes, and inner dots stay, as in "tar.gz".
      if (text.starts_with('.')) text.erase(0, 1);
      filter.extensions.push_back(std::move(text));
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

Result<FileChooser> chooser_from(const Invoke& call, bool save) {
  const Json& options = options_of(call);
  FileChooser chooser;
  chooser.save = save;
  auto title = text_option(call, options, "title");
  if (!title) return std::move(title).take_error();
  chooser.title = std::move(*title);
  auto path = text_option(call, options, "defaultPath");
  if (!path) return std::move(path).take_error();
  chooser.default_path = std::move(*path);
  auto filters = filters_option(call, options);
  if (!filters) return std::move(filters).take_error();
  chooser.filters = std::move(*filters);
  // A save chooser names one file, so "multiple" and "directory" are not even read for it and keep
  // their defaults.
  if (!save) {
    auto multiple = flag_option(call, options, "multiple");
    if (!multiple) return std::move(multiple).take_error();
    auto directory = flag_option(call, options, "directory");
    if (!directory) return std::move(directory).take_error();
    chooser.multiple = *multiple;
    chooser.directory = *directory;
  }
  return chooser;
}

}  // namespace

// The flag is shared because the callback holds it too and can then lower it without referring to
// this object.
FileDialogs::FileDialogs() : open_(std::make_shared<bool>(false)) {}

// Every check that can reject comes before the flag is raised; a rejection after that point would
// have to lower it again, or later choosers would be refused.
bool FileDialogs::handle(std::string_view command, Invoke& call, const AppHandle& app) {
  if (command != "open" && command != "save") return false;
  auto chooser = chooser_from(call, command == "save");
  if (!chooser) return call.reply->reject(chooser.error()), true;
  auto window = app.window(call.window);
  if (!window) return call.reply->reject("window not found"), true;
  // A chooser over a window the user cannot see would wait unseen.
  if (!window->is_visible()) return call.reply->reject("the window is hidden"), true;
  if (*open_) return call.reply->reject("a file dialog is already open"), true;
  *open_ = true;
  // Copied out so that the callback knows the shape of the answer without keeping the chooser.
  const bool many = chooser->multiple;
  window->choose_files(*chooser,
                       [open = open_, reply = call.reply, many](Result<ChosenFiles> chosen) {
                         *open = false;
                         if (!chosen) return reply->reject(chosen.error());
                         // No choice at all is a success with null, distinct from the rejection
                         // above.
                         if (!*chosen) return reply->resolve(nullptr);
                         const auto& paths = **chosen;
                         // The answer's shape follows the request, not the number of files: with
                         // "multiple" even one path arrives as an array, otherwise it is a bare
                         // path or null.
                         if (many) return reply->resolve(paths);
                         reply->resolve(paths.empty() ? Json(nullptr) : Json(paths.front()));
                       });
  return true;
}

}  // namespace tavro::fw::plugins
