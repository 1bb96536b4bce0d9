#pragma once

// Process operations of the platform: what relaunching the shell needs.

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace tavro::platform {

// The path of the running executable.
Result<std::filesystem::path> current_executable();

// The running process's command-line arguments after the program path, in
// their order.
std::vector<std::string> current_arguments();

// Starts `program` with `args` (after the program path) as a process of its
// own and returns without waiting for it. The new process inherits no open
// files beyond standard input, output and error, and is never left behind as
// a zombie of this one.
Result<void> spawn_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& args);

}  // namespace tavro::platform
