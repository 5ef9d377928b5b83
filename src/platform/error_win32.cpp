#include <windows.h>

#include "platform/error.h"
#include "platform/wide_win32.h"

namespace zarn::platform {

std::string os_error_text(int code) {
  const auto dword = static_cast<DWORD>(code);
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      dword, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message = n ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  // One line: system texts end with a line break and a few span two lines.
  for (auto& c : message)
    if (c == L'\r' || c == L'\n') c = L' ';
  while (!message.empty() && message.back() == L' ') message.pop_back();
  // Some codes have no text (Wine has none for several socket errors).
  std::string text = message.empty() ? "Unknown error" : win32::to_utf8(message);
  return text + " (os error " + std::to_string(dword) + ")";
}

int last_os_error() { return static_cast<int>(GetLastError()); }

}  // namespace zarn::platform
