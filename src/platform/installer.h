#pragma once

// How a verified update takes effect on this system, and the start of an
// installer program for systems where an installer does the work.

#include <filesystem>
#include <string>

namespace tavro::platform {

enum class UpdateMethod {
  // The new executable takes the running one's place (Linux).
  replace_executable,
  // An installer package is started and the shell ends (Windows).
  start_installer,
};

UpdateMethod update_method();

// Starts `program` through the desktop shell's "open" operation with
// `parameters` as its parameter text, shown normally, with no working folder
// of its own, and returns at once. Whether the program really started is not
// known: the shell reports no usable outcome. On systems whose update method
// is not start_installer this does nothing.
void start_installer(const std::filesystem::path& program, const std::string& parameters);

// Ends the process at once with `code`: no exit handlers, no destructors of
// static objects, no flushing of the C library's buffers. Used once an
// installer has been started, when every other thread may still be at work.
[[noreturn]] void end_process(int code);

}  // namespace tavro::platform
