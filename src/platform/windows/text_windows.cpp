/*
 * Converts between UTF-8 and UTF-16 and words system error codes. Going to UTF-16 is strict and
 * can fail, while going to UTF-8 always yields text, and the error wording relies on that for the
 * system's wide message.
 */
#include <windows.h>

#include "platform/windows/text.h"

namespace tavro::platform::windows {

std::optional<std::wstring> to_wide(std::string_view text) {
  // MultiByteToWideChar rejects a length of zero, which would make empty text look invalid.
  if (text.empty()) return std::wstring();
  // The first call only measures and validates; the second writes into a string of exactly that
  // length. No terminator is counted, because the input length is explicit.
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), length);
  return wide;
}

std::string to_utf8(std::wstring_view text) {
  // Decoded by hand: what WideCharToMultiByte does with a lone surrogate
  // differs between Windows versions.
  std::string out;
  out.reserve(text.size());
  const auto append = [&out](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = static_cast<char16_t>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
      const char32_t next = static_cast<char16_t>(text[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600. The extra step of i keeps the low half from being read again as a lone one.
        append(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    append(unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
  }
  return out;
}

std::string os_error_text(unsigned long code) {
  // With ALLOCATE_BUFFER the system stores the address of its own buffer here, hence the cast of a
  // pointer to a pointer, and LocalFree must release it. Inserts are ignored because no arguments
  // are supplied for them.
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string description;
  if (length > 0 && buffer != nullptr) {
    std::wstring_view text(buffer, length);
    // The system's texts end with a line break.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
      text.remove_suffix(1);
    }
    description = to_utf8(text);
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  if (description.empty()) description = "Unknown error";
  return description + " (os error " + std::to_string(code) + ")";
}

}  // namespace tavro::platform::windows
