#pragma once

// Building a Windows command line: a program receives one text and splits it
// itself (CommandLineToArgvW and the C runtime use the same rules), so each
// argument must be quoted so that it comes back unchanged.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform::windows {

// `argument` in the form that splits back to exactly it: untouched when it
// needs no quotes, otherwise in double quotes with its quotes escaped and the
// backslashes in front of a quote doubled.
std::wstring quote_argument(std::wstring_view argument);

// The whole command line for `program` and `args`. The program's path is
// always quoted: its first word is split by simpler rules that know no
// escapes, and a path cannot hold a double quote.
std::wstring command_line(const std::filesystem::path& program,
                          const std::vector<std::wstring>& args);

}  // namespace tavro::platform::windows
