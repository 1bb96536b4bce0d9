#include "lib/commands.h"

#include "core/base64.h"
#include "core/trace.h"
#include "lib/config.h"
#include "lib/downloads.h"
#include "lib/probe.h"
#include "platform/trial.h"
#include "updater/orchestrator.h"

namespace tavro {

namespace {

void app_url(fw::Invoke& call, const fw::AppHandle&) {
  trace_phase("app_url");
  call.reply->resolve(config::start_url(config::Settings::built_in().service_origin));
  // The boot page asks first thing: a new version whose page got this far
  // runs its own code, half of its proof (the revealed window is the other).
  if (call.origin.kind == fw::OriginKind::Local) {
    platform::report_trial_sign(platform::TrialSign::called);
  }
}

void app_version(fw::Invoke& call, const fw::AppHandle& app) {
  call.reply->resolve(app.context().version);
}

void app_reachable(fw::Invoke& call, const fw::AppHandle& app) {
  // The connection attempt blocks for up to 5 s, so it runs on the pool for
  // blocking work, and ends early when the runtime shuts down. Whatever goes
  // wrong, the page hears `false`.
  auto reply = call.reply;
  std::string origin = config::Settings::built_in().service_origin;
  bool started = app.runtime().spawn_blocking([reply, origin, stop = app.runtime().stop_token()] {
    bool reachable = false;
    try {
      reachable = probe(origin, stop);
    } catch (...) {
      reachable = false;
    }
    trace_phase("app_reachable");
    reply->resolve(reachable);
  });
  if (!started) reply->resolve(false);
}

void save_download(fw::Invoke& call, const fw::AppHandle& app) {
  auto filename = fw::string_arg(call, "filename");
  if (!filename) return call.reply->reject(filename.error());
  auto announce = [&app](const Json& payload) { app.emit(download_finished_event, payload); };
  // A large content usually arrives decoded already, beside the call: the
  // page's side of the bridge ran the same strict decoder over it.
  if (auto decoded = fw::take_decoded(call, "content")) {
    return call.reply->respond(store_file(*filename, *decoded, announce));
  }
  // The base64 text is by far the largest thing in the call. It is decoded
  // in place, into its own buffer, and stored from there.
  const auto content = call.args.find("content");
  if (content == call.args.end() || !content->is_string()) {
    auto refused = fw::string_arg(call, "content");
    return call.reply->reject(refused ? "content is not a string" : refused.error());
  }
  auto& text = content->get_ref<std::string&>();
  auto decoded = base64::decode_into(text, text.data());
  if (!decoded) return call.reply->reject("conteúdo inválido: " + decoded.error());
  text.resize(*decoded);
  call.reply->respond(store_file(*filename, text, announce));
}

void check_for_updates(fw::Invoke& call, const fw::AppHandle& app) {
  // The check waits on the network for as long as the service takes, so it
  // runs on the pool for blocking work, beside the downloads it starts. A
  // task that cannot start is dropped, and the page is told the command
  // ended without an answer.
  auto reply = call.reply;
  app.runtime().spawn_blocking([reply, app] { reply->resolve(updater::check_for_updates(app)); });
}

void restart(fw::Invoke&, const fw::AppHandle&) {
  // A new instance with the same arguments, then this one ends at once,
  // without an answer and without the orderly exit.
  fw::restart_process();
}

struct Command {
  std::string_view name;
  void (*run)(fw::Invoke&, const fw::AppHandle&);
};

constexpr Command kCommands[] = {
    {"app_url", app_url},
    {"app_version", app_version},
    {"app_reachable", app_reachable},
    {"save_download", save_download},
    {"check_for_updates", check_for_updates},
    {"restart", restart},
};

}  // namespace

bool handle_command(fw::Invoke& call, const fw::AppHandle& app) {
  for (const auto& command : kCommands) {
    if (call.command == command.name) {
      command.run(call, app);
      return true;
    }
  }
  return false;
}

}  // namespace tavro
