/*
 * Lets a page end or restart the application through two commands, answering the call before
 * acting on the application handle.
 */
#include <limits>

#include "framework/app.h"
#include "framework/plugins/plugins.h"

namespace tavro::fw::plugins {

namespace {

class Process final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }

  bool handle(std::string_view command, Invoke& call, const AppHandle& app) override {
    if (command == "exit") {
      auto code = integer_arg(call, "code");
      // The comma operator makes this return true: a rejected call has had its answer, so it
      // counts as handled.
      if (!code) return call.reply->reject(code.error()), true;
      // Checked before the narrowing cast below: 2147483647 passes, 2147483648 is rejected and the
      // application keeps running.
      if (*code < std::numeric_limits<int>::min() || *code > std::numeric_limits<int>::max()) {
        return call.reply->reject(
                   "invalid args `code` for command `exit`: the exit code must "
                   "fit in 32 bits"),
               true;
      }
      call.reply->resolve(nullptr);
      app.exit(static_cast<int>(*code));
      return true;
    }
    if (command == "restart") {
      // No answer: the page that asked is about to go away with the process.
      call.reply->resolve(nullptr);
      app.restart();
      return true;
    }
    // Reached only for other command names, with the call left unanswered.
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> process() {
  return std::make_unique<Process>();
}

}  // namespace tavro::fw::plugins
