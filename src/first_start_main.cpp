// The watcher of a new version's first start (framework/updater/watcher.h).
// The shell starts it from memory, with the cycle's settings as arguments;
// it runs the waiting candidate under watch and, when that start has ended
// or there was none to run, starts the program at the cycle's path in its
// own place, as the start it stands for would have gone on.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "framework/updater/trial.h"
#include "platform/posix/argv.h"

int main(int argc, char** argv) {
  namespace update = tavro::fw::update;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto seams = update::seams_from_watcher_arguments(args);
  if (!seams) {
    std::cerr << "tavro-first-start: este programa é iniciado pelo shell do Tavro" << std::endl;
    return 2;
  }
  const update::FirstStart done = update::first_start(*seams);
  if (done.outcome == update::FirstStart::Outcome::ran) {
    std::fflush(nullptr);
    std::_Exit(done.exit_code);
  }
  // The program that stays (or has just become the program: a cycle a kill
  // cut short after the promotion) starts with the arguments it was given,
  // in the same environment: after a failed candidate, whether it reaches
  // its window tells whether the candidate was to blame.
  tavro::platform::set_watch_over();
  const std::string program = seams->program.string();
  const std::vector<char*> program_argv =
      tavro::platform::posix::argv_of(program.c_str(), seams->args);
  ::execv(program.c_str(), program_argv.data());
  std::cerr << "erro ao iniciar o shell do Tavro: " << program << ": " << std::strerror(errno)
            << std::endl;
  return 127;
}
