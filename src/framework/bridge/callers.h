#pragma once

// The pages that may call each command at all, in any window: a coarser form
// of the grant table that the engine's content process holds, so that a call
// on the bridge scheme from a frame that nothing would admit is refused there,
// before its body leaves the frame's process. The engine hands a request's
// whole body to the shell before the shell's own code sees the request, so
// this is the only place where a refused frame's body can be kept out of the
// shell's memory. The shell's access check still judges every call that
// gets through, by window as well.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "framework/url_pattern.h"

namespace tavro::fw {

// The command a call on the bridge scheme names: the path of its URL without
// the leading "/", percent-decoded. Nothing when it names none: an empty
// path, an escape that does not decode, or a NUL character, which no command
// name holds. Such a call is refused before anything else of it is read.
std::optional<std::string> command_from_path(std::string_view path);

// The refusal of a call that names no command.
inline constexpr std::string_view kNoCommand = "the call names no command";

class CallerTable {
 public:
  // `local_origin` is the origin of the pages the shell serves itself
  // ("tavro://localhost"), which the engine writes in their calls.
  explicit CallerTable(std::string local_origin = {}) : local_origin_(std::move(local_origin)) {}

  void admit_local(const std::string& command);
  void admit_remote(const std::string& command, UrlPattern pattern);

  // Whether a document of `origin`, serialised as the engine does in an
  // Origin header, may call `command`. An opaque origin ("null") may call
  // nothing.
  bool admits(std::string_view command, std::string_view origin) const;

  // The table as text for the content process, and back. A command name that
  // the text cannot hold is left out, and so refused there.
  std::string to_text() const;
  static Result<CallerTable> from_text(std::string_view text);

 private:
  struct Callers {
    bool local = false;
    std::vector<UrlPattern> remote;
  };
  std::string local_origin_;
  std::map<std::string, Callers, std::less<>> commands_;
};

}  // namespace tavro::fw
