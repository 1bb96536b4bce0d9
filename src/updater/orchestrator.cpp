#include "updater/orchestrator.h"

namespace tavro::updater {

Json check_for_updates(const fw::AppHandle&) {
  // The update service (manifest, signature, download) is not part of this
  // build yet. Say so instead of pretending that nothing newer exists.
  return Json{{"available", nullptr},
              {"error", "a verificação de atualizações ainda não está disponível nesta versão"}};
}

void start_startup_check(const fw::AppHandle&) {
  // Nothing to do until the update service exists: a start-up check that
  // could only fail would print a diagnostic line on every start.
}

}  // namespace tavro::updater
