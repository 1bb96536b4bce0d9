/*
 * Takes the process from its entry point to the event loop and turns each way a start can end into
 * an exit code. Control runs through run() in a fixed order: context, instance claim, backend,
 * application. The claim needs the identifier from the context, and a start that hands over must
 * end before a backend is made. Failures go to the diagnostics stream, which the caller must set
 * because it is dereferenced unchecked.
 */
#include "lib/startup.h"

#include <optional>
#include <variant>

#include "core/trace.h"
#include "framework/plugins/plugins.h"
#include "framework/web_data.h"
#include "lib/commands.h"
#include "lib/main_window.h"
#include "platform/fs.h"
#include "platform/instance.h"
#include "platform/thread.h"
#include "platform/trial.h"

namespace tavro {

fw::Builder make_builder() {
  fw::Builder builder;
  builder.plugin(fw::plugins::opener())
      .plugin(fw::plugins::process())
      .plugin(fw::plugins::updater())
      .plugin(fw::plugins::dialog())
      .invoke_handler(handle_command)
      .decoded_argument("save_download", "content")
      .setup([](const fw::AppHandle& app) { return setup(app); });
  return builder;
}

platform::Claim claim_application_instance(std::string_view identifier) {
  auto folders = fw::web_data_folders(identifier, platform::environment_variable);
  // held_elsewhere keeps its default of false here, so run() reports the reason and goes on
  // without an instance instead of ending.
  if (!folders) return platform::InstanceUnavailable{folders.error()};
  return platform::claim_instance(folders->data);
}

int run(const StartupSeams& seams) {
  trace_phase("main");
  std::ostream& err = *seams.diagnostics;
  fw::Builder builder = make_builder();
  if (seams.after_setup || seams.revealed) {
    builder.setup([after = seams.after_setup,
                   revealed = seams.revealed](const fw::AppHandle& app) -> Result<void> {
      auto ready = setup(app, revealed);
      // Either seam may be empty: with only `revealed` set, calling `after` unchecked would throw
      // std::bad_function_call.
      if (ready && after) after(app);
      return ready;
    });
  }

  // The context is built on a thread with a large stack; the main thread
  // waits for it.
  std::optional<Result<std::shared_ptr<const fw::Context>>> context;
  auto started =
      seams.run_on_thread(kContextStackBytes, [&] { context.emplace(seams.build_context()); });
  // Must come before the context is read: if the work never ran, the optional is still empty.
  if (!started) {
    err << "falha ao iniciar a thread do contexto: " << started.error() << std::endl;
    return kBuildFailureExit;
  }
  // Tests the inner Result, not the optional, so a failed build exits with 101 and a thread
  // failure with 1.
  if (!*context) {
    err << "falha ao montar o contexto do aplicativo: " << context->error() << std::endl;
    return kContextFailureExit;
  }

  // One shell per application: a start while one runs hands over to it and
  // ends, before it touches the window system or the web view's data.
  std::unique_ptr<platform::Instance> instance;
  if (seams.claim_instance) {
    auto claim = seams.claim_instance(context->value()->identifier);
    if (std::holds_alternative<platform::HandedOver>(claim)) {
      platform::report_trial_sign(platform::TrialSign::handed_over);
      return 0;
    }
    if (auto* held = std::get_if<std::unique_ptr<platform::Instance>>(&claim)) {
      instance = std::move(*held);
    } else {
      // The other two alternatives are ruled out above, so this std::get finds its type.
      const auto& unavailable = std::get<platform::InstanceUnavailable>(claim);
      if (unavailable.held_elsewhere) {
        err << kStartupFailureText << ": " << unavailable.reason << std::endl;
        return kBuildFailureExit;
      }
      // Without an instance the shell runs as a shell of its own.
      if (!unavailable.reason.empty()) {
        err << "tavro: outra abertura não será encaminhada a este shell: " << unavailable.reason
            << std::endl;
      }
    }
  }

  auto backend = seams.make_backend();
  if (!backend) {
    err << kStartupFailureText << ": " << backend.error() << std::endl;
    return kBuildFailureExit;
  }
  auto app = builder.build(std::move(context->value()), std::move(*backend));
  if (!app) {
    err << kStartupFailureText << ": " << app.error() << std::endl;
    return kBuildFailureExit;
  }
  // Until this move the local pointer owns the claim, so the earlier failure returns release it by
  // destruction.
  if (instance) app->hold_instance(std::move(instance));
  return app->run();
}

}  // namespace tavro
