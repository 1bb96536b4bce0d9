// Starts a program, waits for the message box it shows, reads the box's
// title and texts, presses its OK button and waits for the program to end,
// the way a user would see and close it. Prints one JSON line:
//
//   {"dialog": {"title": ..., "texts": [...]} or null, "exit_code": N,
//    "stderr": "..."}
//
//   tavro_dialog_reader.exe PROGRAM
//
// The waits are bounded: a program that shows no box within a minute, or
// does not end within a minute of its box being closed, is ended and
// reported with exit code -1.

#include <windows.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../shown_windows.h"
#include "platform/windows/text.h"

using namespace tavro::testing_windows;
using tavro::platform::windows::to_utf8;

namespace {

constexpr DWORD kWaitMs = 60'000;

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavro_dialog_reader.exe PROGRAM\n");
    return 2;
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return 2;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  std::wstring command = L"\"" + std::wstring(argv[1]) + L"\"";
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(argv[1], command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::fprintf(stderr, "cannot start the program (error %lu)\n", GetLastError());
    return 2;
  }
  CloseHandle(write_end);
  std::string output;
  std::thread reader([&] {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      output.append(buffer, got);
    }
  });

  nlohmann::json report;
  report["dialog"] = nullptr;
  const auto is_dialog = [](HWND window) { return class_of(window) == kDialogClass; };
  HWND box = nullptr;
  const ULONGLONG deadline = GetTickCount64() + kWaitMs;
  while (!box && GetTickCount64() < deadline) {
    box = shown_window(process.dwProcessId, is_dialog);
    if (box) break;
    // The program ended without a box: nothing more to wait for.
    if (WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0) break;
  }
  if (box) {
    std::vector<std::string> texts;
    for (const std::wstring& text : static_texts(box)) texts.push_back(to_utf8(text));
    report["dialog"] = {{"title", to_utf8(text_of(box))}, {"texts", texts}};
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  }
  long code = -1;
  if (WaitForSingleObject(process.hProcess, kWaitMs) == WAIT_OBJECT_0) {
    DWORD exit_code = 0;
    GetExitCodeProcess(process.hProcess, &exit_code);
    code = static_cast<long>(exit_code);
  } else {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, kWaitMs);
  }
  reader.join();
  report["exit_code"] = code;
  report["stderr"] = output;
  std::printf("%s\n",
              report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}
