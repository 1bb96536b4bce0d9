/*
 * Answers the page's dialog commands: "open" and "save" go to a `FileDialogs` member, while
 * "message" is read into a `MessageDialog`, shown through the backend and answered from its
 * callback.
 */
#include "framework/app.h"
#include "framework/plugins/dialog_files.h"
#include "framework/plugins/plugins.h"

namespace tavro::fw::plugins {

namespace {

// A missing, non-string or unknown kind falls back to Info and does not reject the call.
MessageKind kind_from(const Json& args) {
  auto kind = args.find("kind");
  if (kind == args.end() || !kind->is_string()) return MessageKind::Info;
  const auto& text = kind->get_ref<const std::string&>();
  if (text == "warning") return MessageKind::Warning;
  if (text == "error") return MessageKind::Error;
  return MessageKind::Info;
}

// For optional texts: a missing or non-string value becomes empty, whereas a bad "message" rejects
// the call.
std::string text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class Dialog final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }

  bool handle(std::string_view command, Invoke& call, const AppHandle& app) override {
    if (files_.handle(command, call, app)) return true;
    if (command != "message") return false;
    auto message = string_arg(call, "message");
    if (!message) return call.reply->reject(message.error()), true;
    MessageDialog dialog{
        .title = text_arg(call.args, "title"),
        .text = *message,
        .kind = kind_from(call.args),
        .ok_label = text_arg(call.args, "okButtonLabel"),
        .cancel_label = {},
    };
    // Covers a title that was absent, of the wrong type or sent empty.
    if (dialog.title.empty()) dialog.title = app.context().product_name;
    // The box does not block the page: the call is answered once the user
    // closes it, while the page goes on running.
    auto reply = call.reply;
    // Whatever the box reports, the page gets true; the callback holds its own copy of the reply
    // and needs nothing from `call`.
    app.backend().show_message(dialog, [reply](bool) { reply->resolve(true); });
    return true;
  }

 private:
  FileDialogs files_;
};

}  // namespace

std::unique_ptr<Plugin> dialog() {
  return std::make_unique<Dialog>();
}

}  // namespace tavro::fw::plugins
