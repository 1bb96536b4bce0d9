#pragma once

// The name of the pipe on which the holder of a data folder's instance
// answers later starts. Pipe names are one namespace for the whole machine,
// whoever creates them, so the name alone proves nothing: the holder creates
// the first instance of the name with access for its own user only, and an
// asking start trusts a server only once it is the process that holds the
// lock, running as the same user.

#include <filesystem>
#include <string>

#include "core/result.h"

namespace tavro::platform::windows {

// "\\.\pipe\tavro-instance-<user's SID>-<hash of the folder's final path>":
// the same for every start of one user on one folder, however the folder's
// path was written (case, links, short names). The folder must exist.
Result<std::wstring> instance_pipe_name(const std::filesystem::path& data_folder);

}  // namespace tavro::platform::windows
