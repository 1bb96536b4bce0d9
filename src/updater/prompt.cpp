#include "updater/prompt.h"

#include <memory>
#include <string>

namespace tavro::updater {

void ask_to_restart(const fw::AppHandle& app, std::string_view version) {
  fw::MessageDialog dialog;
  dialog.title = "Atualização pronta";
  dialog.text = "A versão " + std::string(version) +
                " do Tavro foi instalada e passa a valer no próximo início.";
  dialog.kind = fw::MessageKind::Info;
  dialog.ok_label = "Reiniciar agora";
  dialog.cancel_label = "Depois";

  // The dialog is shown from the main thread and answers there; neither the
  // update work nor the event loop waits for the user. The dialog may stay
  // open until the end, so its answer does not keep the application alive.
  app.run_on_main_thread([app, dialog = std::move(dialog)] {
    app.backend().show_message(dialog, [weak = app.weak()](bool restart_now) {
      if (!restart_now) return;
      if (auto alive = weak.lock()) return alive->restart();
      // The application is gone, its exit clean-up done: the loop can no
      // longer be asked, so the new start is made from here.
      fw::restart_process();
    });
  });
}

}  // namespace tavro::updater
