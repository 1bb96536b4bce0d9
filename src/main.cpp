#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "framework/gtk/gtk_backend.h"
#include "lib/context.h"
#include "lib/startup.h"

int main() {
  int code = tavro::run(tavro::StartupSeams{
      .build_context = [] { return tavro::build_context(); },
      .make_backend = tavro::fw::gtk::make_backend,
      .diagnostics = &std::cerr,
      .claim_instance = [](std::string_view id) { return tavro::platform::claim_instance(id); },
  });
  // The application has shut down by now: its threads have ended. The
  // process ends without running the destructors of statics, which threads
  // of the libraries (the web engine's, GLib's) may still use.
  std::fflush(nullptr);
  std::_Exit(code);
}
