#include "updater/prompt.h"

#include <future>
#include <memory>
#include <string>
#include <thread>

namespace tavro::updater {

void ask_to_restart(const fw::AppHandle& app, std::string_view version) {
  fw::MessageDialog dialog;
  dialog.title = "Atualização pronta";
  dialog.text = "A versão " + std::string(version) +
                " do Tavro foi instalada e passa a valer no próximo início.";
  dialog.kind = fw::MessageKind::Info;
  dialog.ok_label = "Reiniciar agora";
  dialog.cancel_label = "Depois";

  // The dialog is shown from the main thread and answered on a thread of
  // its own, so neither the update work nor the event loop waits for the
  // user.
  auto answer = std::make_shared<std::promise<bool>>();
  std::thread([app, decided = answer->get_future()]() mutable {
    try {
      if (decided.get()) app.restart();
    } catch (const std::future_error&) {
      // The event loop ended before the dialog could be shown or answered.
    }
  }).detach();
  app.run_on_main_thread([app, dialog = std::move(dialog), answer] {
    app.backend().show_message(dialog,
                               [answer](bool restart_now) { answer->set_value(restart_now); });
  });
}

}  // namespace tavro::updater
