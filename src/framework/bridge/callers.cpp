/*
 * Decides from a command name and an origin alone whether a call may go further, and carries the
 * table for that decision between processes as text. command_from_path extracts the name from a
 * request path, admit_local and admit_remote fill the table, and admits queries it. to_text and
 * from_text must agree on the separators, which is why text holding one is not written out.
 */
#include "framework/bridge/callers.h"

#include <utility>

namespace tavro::fw {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text form: the local origin on the first line, then one line for each
// command: its name, "local" or "remote", and the remote URL patterns,
// separated by tabs. Neither a URL pattern nor an origin holds a tab or a
// line break.
constexpr char kField = '\t';
constexpr char kLine = '\n';

// Returns at least one part, even for empty text, so from_text may take the first line unchecked.
// Adjacent separators give an empty part between them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

bool holds_separator(std::string_view text) {
  return text.find(kField) != std::string_view::npos ||
         text.find(kLine) != std::string_view::npos;
}

}  // namespace

// Decodes once, after removing at most one leading slash: "/plugin%3Aevent%7Cemit" gives
// "plugin:event|emit", where "%3A" is 3 * 16 + 10 = 58, a colon.
std::optional<std::string> command_from_path(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string command;
  command.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      // Both digits must lie inside the path: "%4" at the end fails the bound. The second digit is
      // read only after the first proved valid, which also proves its index is in range.
      const int high = i + 2 < path.size() ? hex_digit(path[i + 1]) : -1;
      const int low = high >= 0 ? hex_digit(path[i + 2]) : -1;
      if (low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Tested after decoding, so "%00" is refused like a raw NUL.
    if (c == '\0') return std::nullopt;
    command += c;
  }
  if (command.empty()) return std::nullopt;
  return command;
}

void CallerTable::admit_local(const std::string& command) {
  commands_[command].local = true;
}

void CallerTable::admit_remote(const std::string& command, UrlPattern pattern) {
  commands_[command].remote.push_back(std::move(pattern));
}

bool CallerTable::admits(std::string_view command, std::string_view origin) const {
  const auto it = commands_.find(command);
  if (it == commands_.end()) return false;
  const Callers& callers = it->second;
  // The local origin is settled by the local flag alone; remote patterns are not tried for it. The
  // emptiness test keeps an empty origin from passing as local when the table has no local origin.
  if (!local_origin_.empty() && origin == local_origin_) return callers.local;
  const auto page = url::parse(origin);
  if (!page) return false;
  for (const UrlPattern& pattern : callers.remote) {
    if (pattern.matches(*page)) return true;
  }
  return false;
}

std::string CallerTable::to_text() const {
  // An origin that would break the line format is written as empty, and the table read back then
  // treats no page as local.
  std::string text = holds_separator(local_origin_) ? "" : local_origin_;
  for (const auto& [command, callers] : commands_) {
    if (holds_separator(command)) continue;
    text += kLine;
    text += command;
    text += kField;
    text += callers.local ? "local" : "remote";
    for (const UrlPattern& pattern : callers.remote) {
      text += kField;
      text += pattern.text();
    }
  }
  return text;
}

Result<CallerTable> CallerTable::from_text(std::string_view text) {
  const std::vector<std::string_view> lines = split(text, kLine);
  CallerTable table{std::string(lines.front())};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> fields = split(lines[i], kField);
    // An empty line has a single field and fails here, so the text may not end with a line break.
    if (fields.size() < 2 || fields[0].empty() ||
        (fields[1] != "local" && fields[1] != "remote")) {
      return fail("line " + std::to_string(i + 1) + " of the caller table is no command");
    }
    // Repeated lines for one command merge: either may set the local flag, and their patterns add
    // up.
    Callers& callers = table.commands_[std::string(fields[0])];
    callers.local = callers.local || fields[1] == "local";
    for (std::size_t f = 2; f < fields.size(); ++f) {
      auto pattern = UrlPattern::parse(fields[f]);
      if (!pattern) return std::move(pattern).take_error();
      callers.remote.push_back(std::move(*pattern));
    }
  }
  return table;
}

}  // namespace tavro::fw
