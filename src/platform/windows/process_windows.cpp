#include <windows.h>
// The shell API needs the declarations above.
#include <shellapi.h>

#include <vector>

#include "platform/process.h"
#include "platform/windows/command_line.h"
#include "platform/windows/text.h"

namespace tavro::platform {

namespace windows {

std::wstring quote_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Every backslash before a quote is escaped, and so is the quote.
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // The closing quote must not be escaped by trailing backslashes.
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

std::wstring command_line(const std::filesystem::path& program,
                          const std::vector<std::wstring>& args) {
  std::wstring line = L"\"" + program.native() + L"\"";
  for (const std::wstring& arg : args) {
    line += L' ';
    line += quote_argument(arg);
  }
  return line;
}

}  // namespace windows

Result<std::filesystem::path> current_executable() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return fail(windows::os_error_text(::GetLastError()));
    // A full buffer means the path was cut; try again with more room.
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
    if (buffer.size() >= 32768) return fail(windows::os_error_text(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

// Windows starts a program only by its own file and keeps that file from
// being replaced while it runs: the module's path is the program's.
Result<std::filesystem::path> running_program() {
  return current_executable();
}

std::vector<std::string> current_arguments() {
  int count = 0;
  wchar_t** const list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (list == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(windows::to_utf8(list[i]));
  ::LocalFree(list);
  return arguments;
}

// Windows keeps no zombies: nothing waits for the processes started here.
void stop_reaping_children() {}

// The new process inherits no handles, and both of its handles are closed at
// once: Windows keeps no zombies, so nothing has to wait for it.
Result<void> spawn_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
  std::vector<std::wstring> wide_args;
  wide_args.reserve(args.size());
  for (const std::string& arg : args) {
    auto wide = windows::to_wide(arg);
    if (!wide) return fail(windows::os_error_text(ERROR_NO_UNICODE_TRANSLATION));
    wide_args.push_back(std::move(*wide));
  }
  std::wstring line = windows::command_line(program, wide_args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &process)) {
    return fail(windows::os_error_text(::GetLastError()));
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

// Windows has no program that runs from memory without a file; nothing of
// the shell asks for one there.
Error exec_image(std::span<const std::uint8_t>, const std::string&,
                 const std::vector<std::string>&) {
  return fail("programs do not run from memory on Windows");
}

Result<void> spawn_image_detached(std::span<const std::uint8_t>, const std::string&,
                                  const std::vector<std::string>&) {
  return fail("programs do not run from memory on Windows");
}

}  // namespace tavro::platform
