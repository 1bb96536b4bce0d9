#pragma once

// The folder of this user's own that `make_private_folder` makes ready,
// kept open for work inside it that must not be led elsewhere (the single
// instance's lock and socket).

#include <filesystem>

#include "core/result.h"

namespace tavro::platform::posix {

// As make_private_folder, answering a descriptor of the folder (read only,
// close-on-exec) that the caller closes.
Result<int> open_private_folder(const std::filesystem::path& path);

}  // namespace tavro::platform::posix
