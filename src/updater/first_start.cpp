#include "updater/first_start.h"

#include "build_config.h"
#include "framework/updater/install.h"
#include "platform/installer.h"
#include "platform/process.h"

namespace tavro::updater {

FirstStartResult run_first_start(bool watched, std::ostream& diagnostics) {
  if (watched) return {};
  if (fw::update::install_step(build::kPackageKind, platform::update_method()) !=
      fw::update::InstallStep::replace_executable) {
    return {};
  }
  // Started under the candidate's own name (by hand, say), this process is
  // no proven program whose cycle it could judge.
  auto program = platform::running_program();
  if (!program || fw::update::program_of_candidate(*program)) return {};
  auto folder = fw::update::state_folder(build::kIdentifier);
  if (!folder) return {};

  const fw::update::FirstStart done = fw::update::first_start({
      .program = *program,
      .version = build::kVersion,
      .state = *folder,
      .args = platform::current_arguments(),
      .deadline = fw::update::proof_deadline(),
      .start = platform::start_watched,
      .step = {},
  });
  FirstStartResult result;
  switch (done.outcome) {
    case fw::update::FirstStart::Outcome::none:
      break;
    case fw::update::FirstStart::Outcome::ran:
      result.exit_code = done.exit_code;
      break;
    case fw::update::FirstStart::Outcome::abandoned:
      result.abandoned = done.abandoned;
      diagnostics << fw::update::abandoned_line(*done.abandoned) << std::endl;
      break;
  }
  return result;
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
