// Reads a program's own resources as Windows reads them: its version
// (GetFileVersionInfoW, VerQueryValueW), whether it has icon 1, and its
// application manifest. Prints one JSON line:
//
//   {"file_version": "1.2.3.0", "product_version": "1.2.3.0",
//    "strings": {"FileVersion": ..., ...}, "icon": true, "manifest": "..."}
//
//   tavro_resource_reader.exe PROGRAM
//
// A program without a version resource gives null for the three versions'
// keys.

#include <windows.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/windows/text.h"

using tavro::platform::windows::to_utf8;

namespace {

std::string dotted(DWORD high, DWORD low) {
  return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." +
         std::to_string(HIWORD(low)) + "." + std::to_string(LOWORD(low));
}

nlohmann::json version_of(const wchar_t* program, nlohmann::json& out) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program, &ignored);
  if (size == 0) return nullptr;
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(program, 0, size, data.data())) return nullptr;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed &&
      fixed->dwSignature == 0xFEEF04BD) {
    out["file_version"] = dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    out["product_version"] = dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
  }
  // The strings of the first language the resource names.
  struct Translation {
    WORD language, code_page;
  }* translation = nullptr;
  nlohmann::json strings = nlohmann::json::object();
  if (VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                     reinterpret_cast<void**>(&translation), &length) &&
      translation && length >= sizeof *translation) {
    wchar_t table[32];
    swprintf(table, 32, L"%04x%04x", translation->language, translation->code_page);
    out["translation"] = to_utf8(table);
    for (const wchar_t* key : {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName",
                               L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
      std::wstring path = L"\\StringFileInfo\\" + std::wstring(table) + L"\\" + key;
      wchar_t* value = nullptr;
      if (VerQueryValueW(data.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) &&
          value) {
        strings[to_utf8(key)] = to_utf8(value);
      }
    }
  }
  return strings;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavro_resource_reader.exe PROGRAM\n");
    return 2;
  }
  nlohmann::json out = {{"file_version", nullptr}, {"product_version", nullptr}};
  out["strings"] = version_of(argv[1], out);
  HMODULE module =
      LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) {
    std::fprintf(stderr, "cannot read the program (error %lu)\n", GetLastError());
    return 1;
  }
  out["icon"] = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)) != nullptr;
  out["manifest"] = nullptr;
  if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    HGLOBAL loaded = LoadResource(module, found);
    const char* text = static_cast<const char*>(LockResource(loaded));
    if (text) out["manifest"] = std::string(text, SizeofResource(module, found));
  }
  FreeLibrary(module);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
