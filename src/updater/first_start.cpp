#include "updater/first_start.h"

#include "build_config.h"
#include "framework/updater/watcher.h"

namespace tavro::updater {

FirstStartResult run_first_start(bool watched, bool watch_over) {
  if (watched) return {};
  auto seams = fw::update::this_first_start();
  if (!seams) return {};

  // A waiting candidate is watched by the small watcher, in this process's
  // place; a build without one, or a system that cannot start it, watches
  // here.
  if (!watch_over && fw::update::candidate_waits(seams->state, seams->program)) {
    (void)fw::update::become_watcher(*seams);
  }
  FirstStartResult result;
  if (!watch_over) {
    const fw::update::FirstStart done = fw::update::first_start(*seams);
    switch (done.outcome) {
      case fw::update::FirstStart::Outcome::none:
      case fw::update::FirstStart::Outcome::failed:
        break;
      case fw::update::FirstStart::Outcome::ran:
        result.exit_code = done.exit_code;
        return result;
    }
  }
  // This process is the proven version, started where the new one failed
  // (by its watcher, or here).
  result.judge = fw::update::failure_waits(seams->state, seams->program);
  // A notice a start killed before it could tell left on record.
  result.abandoned = fw::update::take_untold(seams->state, build::kVersion);
  return result;
}

void judge_failure(const fw::AppHandle& app, std::ostream& diagnostics) {
  const auto seams = fw::update::this_first_start();
  if (!seams || !fw::update::count_failure(seams->state, seams->program, build::kVersion)) return;
  const auto abandoned = fw::update::take_untold(seams->state, build::kVersion);
  if (!abandoned) return;
  diagnostics << fw::update::abandoned_line(*abandoned) << std::endl;
  tell_abandoned(app, *abandoned);
}

void tell_abandoned(const fw::AppHandle& app, const fw::update::Abandoned& abandoned) {
  fw::MessageDialog dialog;
  dialog.title = "Atualização desfeita";
  dialog.text = "A versão " + abandoned.version + " do Tavro não pôde ser iniciada. A versão " +
                abandoned.restored + " foi restaurada.";
  dialog.kind = fw::MessageKind::Info;
  app.run_on_main_thread(
      [app, dialog = std::move(dialog)] { app.backend().show_message(dialog, [](bool) {}); });
}

}  // namespace tavro::updater
