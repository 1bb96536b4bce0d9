#include <filesystem>
#include <fstream>
#include <system_error>

#include "framework/app.h"
#include "framework/path_rules.h"
#include "framework/plugins/services.h"
#include "platform/fs.h"

namespace tavro::fw::services {

namespace {

using paths::kNativeRules;

// user-dirs.dirs holds a handful of lines; a larger file is not one.
constexpr std::streamsize kMaxUserDirsBytes = 64 * 1024;

std::optional<std::string> read_user_dirs(const paths::Environment& environment) {
  if (kNativeRules == paths::Rules::Windows) return std::nullopt;
  auto file = paths::user_dirs_file(environment);
  if (!file) return std::nullopt;
  std::ifstream in(platform::path_from_text(*file), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(kMaxUserDirsBytes) + 1, '\0');
  in.read(text.data(), kMaxUserDirsBytes + 1);
  if (in.gcount() > kMaxUserDirsBytes) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// Gathered afresh for every call: the folders follow the environment and
// the user's folder settings as they are at the moment.
paths::Environment environment(const AppHandle& app) {
  paths::Environment environment;
  environment.rules = kNativeRules;
  environment.variable = [](std::string_view name) {
    return platform::environment_variable(std::string(name));
  };
  environment.temporary = platform::path_to_text(platform::temporary_folder());
  environment.identifier = app.context().identifier;
  environment.user_dirs = read_user_dirs(environment);
  return environment;
}

// A path argument: text without NUL, which no file name can hold and which
// would cut the path short wherever it is passed on.
Result<std::string> path_text(const Invoke& call, std::string_view key, const Json& value) {
  if (!value.is_string()) return invalid_arg_type(call, key, value, "a string");
  const auto& text = value.get_ref<const std::string&>();
  if (text.find('\0') != std::string::npos) {
    return invalid_arg(call, key, "a path cannot hold a NUL character");
  }
  return text;
}

Result<std::string> path_arg(const Invoke& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end()) {
    return invalid_arg(call, key,
                       "command " + call.command + " missing required key " + std::string(key));
  }
  return path_text(call, key, *it);
}

Result<std::vector<std::string>> paths_arg(const Invoke& call) {
  constexpr std::string_view kKey = "paths";
  auto it = call.args.find(kKey);
  if (it == call.args.end()) {
    return invalid_arg(call, kKey, "command " + call.command + " missing required key paths");
  }
  if (!it->is_array()) return invalid_arg_type(call, kKey, *it, "a sequence of strings");
  std::vector<std::string> parts;
  parts.reserve(it->size());
  for (const Json& part : *it) {
    auto text = path_text(call, kKey, part);
    if (!text) return std::move(text).take_error();
    parts.push_back(std::move(*text));
  }
  return parts;
}

Result<paths::Directory> directory_arg(const Invoke& call) {
  constexpr std::string_view kKey = "directory";
  auto it = call.args.find(kKey);
  if (it == call.args.end()) {
    return invalid_arg(call, kKey, "command " + call.command + " missing required key directory");
  }
  std::optional<paths::Directory> directory;
  if (it->is_number_integer()) {
    directory = paths::directory_from_number(it->get<std::int64_t>());
  } else if (it->is_string()) {
    directory = paths::directory_from_name(it->get_ref<const std::string&>());
  } else {
    return invalid_arg_type(call, kKey, *it, "a folder's number or name");
  }
  if (!directory) return invalid_arg(call, kKey, "no folder is named " + it->dump());
  return *directory;
}

std::string working_folder() {
  std::error_code error;
  auto current = std::filesystem::current_path(error);
  return error ? std::string(kNativeRules == paths::Rules::Windows ? "C:\\" : "/")
               : platform::path_to_text(current);
}

class PathService final : public Plugin {
 public:
  std::string_view name() const override { return "path"; }

  bool handle(std::string_view command, Invoke& call, const AppHandle& app) override {
    if (command == "resolve_directory") {
      call.reply->respond(resolve_directory(call, app));
      return true;
    }
    if (command == "resolve" || command == "join") {
      auto parts = paths_arg(call);
      if (!parts) return call.reply->reject(parts.error()), true;
      call.reply->resolve(command == "join"
                              ? paths::join(*parts, kNativeRules)
                              : paths::resolve(*parts, working_folder(), kNativeRules));
      return true;
    }
    if (command == "basename") {
      auto path = path_arg(call, "path");
      if (!path) return call.reply->reject(path.error()), true;
      auto suffix = optional_string_arg(call, "ext");
      if (!suffix) return call.reply->reject(suffix.error()), true;
      call.reply->resolve(paths::basename(*path, suffix->value_or(""), kNativeRules));
      return true;
    }
    using Unary = Json (*)(std::string_view);
    Unary unary = nullptr;
    if (command == "normalize") {
      unary = [](std::string_view p) { return Json(paths::normalize(p, kNativeRules)); };
    } else if (command == "dirname") {
      unary = [](std::string_view p) { return Json(paths::dirname(p, kNativeRules)); };
    } else if (command == "extname") {
      unary = [](std::string_view p) { return Json(paths::extname(p, kNativeRules)); };
    } else if (command == "is_absolute") {
      unary = [](std::string_view p) { return Json(paths::is_absolute(p, kNativeRules)); };
    } else {
      return false;
    }
    auto path = path_arg(call, "path");
    if (!path) return call.reply->reject(path.error()), true;
    call.reply->resolve(unary(*path));
    return true;
  }

 private:
  static Result<std::string> resolve_directory(const Invoke& call, const AppHandle& app) {
    auto directory = directory_arg(call);
    if (!directory) return std::move(directory).take_error();
    std::string below;
    if (auto it = call.args.find("path"); it != call.args.end() && !it->is_null()) {
      auto text = path_text(call, "path", *it);
      if (!text) return text;
      below = std::move(*text);
    }
    auto folder = paths::resolve_directory(*directory, environment(app));
    if (!folder || below.empty()) return folder;
    const std::string parts[] = {*folder, below};
    return paths::join(parts, kNativeRules);
  }
};

}  // namespace

std::unique_ptr<Plugin> path() {
  return std::make_unique<PathService>();
}

}  // namespace tavro::fw::services
