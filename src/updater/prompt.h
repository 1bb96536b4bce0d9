#pragma once

// The question that follows an installed update: restart now, or later.

#include <string_view>

#include "framework/app.h"

namespace tavro::updater {

// Shows "Atualização pronta" for `version` without an owner window and
// returns at once. "Reiniciar agora" restarts the shell through the
// framework (AppHandle::restart()), from the thread that hears the answer
// even once the event loop has ended; "Depois", or closing the dialog,
// changes nothing.
void ask_to_restart(const fw::AppHandle& app, std::string_view version);

}  // namespace tavro::updater
