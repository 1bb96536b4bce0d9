// The other process of the instance tests:
//
// The data folder may hold environment variables (%LOCALAPPDATA%).
//
//   instance_holder hold <data folder> <marks>   holds the instance and
//       answers; "ready" in <marks> once it holds, "asked" for each request
//   instance_holder mute <data folder> <marks>   holds it and answers no one
//   instance_holder ask <data folder> <millis>   claims with that patience;
//       exit code 0 handed over, 10 held, 11 unavailable, 12 held elsewhere
//   instance_holder squat <data folder> <marks>  takes the holder's pipe name
//       first, open to anyone, and answers every connection as a holder
//       would; "asked" in <marks> once a start sent it anything
//
// The holding modes run until they are killed.

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "platform/instance.h"
#include "platform/windows/instance_pipe.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro::platform;

void mark(const fs::path& marks, const std::wstring& name) {
  std::ofstream(marks / name) << "1";
}

[[noreturn]] void wait_to_be_killed() {
  for (;;) ::Sleep(INFINITE);
}

int squat(const fs::path& folder, const fs::path& marks) {
  const auto name = windows::instance_pipe_name(folder);
  if (!name) {
    std::fprintf(stderr, "%s\n", name.error().c_str());
    return 2;
  }
  // No security descriptor of its own: the default one of the process,
  // as a careless or hostile program would have it.
  const HANDLE pipe =
      ::CreateNamedPipeW(name->c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 16, 16, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "the pipe could not be made: %lu\n", ::GetLastError());
    return 2;
  }
  mark(marks, L"ready");
  for (;;) {
    if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) continue;
    const char taken = 'A';
    DWORD bytes = 0;
    ::WriteFile(pipe, &taken, 1, &bytes, nullptr);
    char request = 0;
    if (::ReadFile(pipe, &request, 1, &bytes, nullptr) && bytes == 1) mark(marks, L"asked");
    ::DisconnectNamedPipe(pipe);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  const std::wstring mode = argv[1];
  // The folder may name the user's folders as %LOCALAPPDATA%, as the shell
  // finds its own.
  wchar_t expanded[MAX_PATH * 2];
  const DWORD length = ::ExpandEnvironmentStringsW(argv[2], expanded, MAX_PATH * 2);
  if (length == 0 || length > MAX_PATH * 2) return 2;
  const fs::path folder = expanded;
  if (mode == L"ask") {
    const auto claim = claim_instance(folder, std::chrono::milliseconds(std::stoi(argv[3])));
    if (std::holds_alternative<HandedOver>(claim)) return 0;
    if (std::holds_alternative<std::unique_ptr<Instance>>(claim)) return 10;
    const auto& unavailable = std::get<InstanceUnavailable>(claim);
    std::fprintf(stderr, "%s\n", unavailable.reason.c_str());
    return unavailable.held_elsewhere ? 12 : 11;
  }
  const fs::path marks = argv[3];
  if (mode == L"squat") return squat(folder, marks);
  if (mode != L"hold" && mode != L"mute") return 2;
  auto claim = claim_instance(folder, std::chrono::seconds(10));
  auto* held = std::get_if<std::unique_ptr<Instance>>(&claim);
  if (!held) return 3;
  if (mode == L"hold") {
    (*held)->serve([marks, asked = 0]() mutable {
      mark(marks, L"asked-" + std::to_wstring(++asked));
      return true;
    });
  } else {
    (*held)->stop_serving();
  }
  mark(marks, L"ready");
  wait_to_be_killed();
}
