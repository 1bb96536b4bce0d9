// Takes an installer's place in the hand-off tests: writes the command line
// it was started with, as UTF-8, to the file named by TAVRO_STANDIN_RECORD.
// The text is written under a second name first and then moved into place,
// so a test that sees the file sees all of it.

#include <windows.h>

#include <string>

int main() {
  const wchar_t* const line = ::GetCommandLineW();
  wchar_t record[4096];
  const DWORD length = ::GetEnvironmentVariableW(L"TAVRO_STANDIN_RECORD", record, 4096);
  if (length == 0 || length >= 4096) return 2;
  const std::wstring target(record, length);
  const std::wstring part = target + L".part";

  const int size = ::WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), size, nullptr, nullptr);
  text.resize(text.size() - 1);  // the terminating NUL

  const HANDLE file = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const BOOL ok =
      ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
  if (!ok || written != text.size()) return 4;
  return ::MoveFileExW(part.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}
