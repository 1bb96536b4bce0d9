#pragma once

// Process operations of the platform: what relaunching the shell needs.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace tavro::platform {

// The path of the running executable: what a new start of the shell runs
// with current_arguments(). Started through the dynamic loader by name
// ("ld.so program ..."), that is the loader, and the program is the first of
// the arguments.
Result<std::filesystem::path> current_executable();

// The path of the program file this process runs: the file its main program
// was loaded from (even when the dynamic loader was started by name), where
// that file is now, and only while that path leads to that very file. Fails
// when the file has been removed, even if another has taken its name:
// whatever is at the path then is not this program.
Result<std::filesystem::path> running_program();

// The running process's command-line arguments after the program path, in
// their order.
std::vector<std::string> current_arguments();

// Starts `program` with `args` (after the program path) as a process of its
// own and returns without waiting for it. The new process inherits no open
// files beyond standard input, output and error, and is never left behind as
// a zombie of this one while this one reaps (see stop_reaping_children).
Result<void> spawn_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& args);

// A program carried as bytes (a static executable, which needs nothing from
// the file system to load) runs from a memory file, named `name` in the
// process list, with `args` after that name:
//
// exec_image() runs it in place of this process, which keeps its process
// number, parent and open files; it returns only when it could not.
Error exec_image(std::span<const std::uint8_t> image, const std::string& name,
                 const std::vector<std::string>& args);
// spawn_image_detached() starts it as spawn_detached() starts a program.
Result<void> spawn_image_detached(std::span<const std::uint8_t> image, const std::string& name,
                                  const std::vector<std::string>& args);

// Ends the waiting for the processes spawn_detached started, and with it the
// thread that waits (POSIX): called once the application shuts down, so that
// no thread of ours outlives it. Children still running then, and any started
// after it, are reaped by whoever inherits them when this process ends.
void stop_reaping_children();

}  // namespace tavro::platform
