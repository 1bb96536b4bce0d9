#pragma once

// The windows a program shows, found as a user finds them on the screen:
// for the tests and helpers that read and answer a message box, a popup
// menu or a file dialog.

#include <windows.h>

#include <string>
#include <vector>

namespace tavro::testing_windows {

// The window classes of a dialog box (a message box among them) and of a
// popup menu.
inline constexpr const wchar_t* kDialogClass = L"#32770";
inline constexpr const wchar_t* kMenuClass = L"#32768";

inline std::wstring class_of(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

inline std::wstring text_of(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), length + 1)));
  return text;
}

// A visible top-level window of `process` that `wanted` takes, or null.
template <typename Wanted>
HWND shown_window(DWORD process, const Wanted& wanted) {
  struct Search {
    DWORD process;
    const Wanted& wanted;
    HWND found = nullptr;
  } search{process, wanted};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* asked = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == asked->process && IsWindowVisible(window) && asked->wanted(window)) {
          asked->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// What the Static controls inside `dialog` say, in their order, leaving out
// the empty ones (a message box's icon is one).
inline std::vector<std::wstring> static_texts(HWND dialog) {
  std::vector<std::wstring> texts;
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM data) -> BOOL {
        if (class_of(child) == L"Static") {
          std::wstring text = text_of(child);
          if (!text.empty()) reinterpret_cast<std::vector<std::wstring>*>(data)->push_back(text);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  return texts;
}

}  // namespace tavro::testing_windows
