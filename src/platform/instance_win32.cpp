#include "platform/instance_win32.h"

#include <sddl.h>

#include <vector>

#include "platform/error.h"

namespace zarn::platform::win32 {

namespace {

std::expected<std::wstring, std::string> user_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::unexpected(os_error_text(last_os_error()));
  Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.h, TokenUser, buffer.data(), size, &size))
    return std::unexpected(os_error_text(last_os_error()));
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return std::unexpected(os_error_text(last_os_error()));
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

}  // namespace

std::expected<std::optional<Handle>, std::string> claim_user_instance(std::string_view identifier) {
  auto sid = user_sid();
  if (!sid) return std::unexpected(sid.error());
  const std::wstring name = L"Global\\" + to_wide(identifier) + L"." + *sid;
  Handle mutex(CreateMutexW(nullptr, TRUE, name.c_str()));
  const DWORD err = GetLastError();
  if (!mutex) {
    // Someone else's object of that name that we may not open is still "held elsewhere".
    if (err == ERROR_ACCESS_DENIED) return std::optional<Handle>{};
    return std::unexpected(os_error_text(static_cast<int>(err)));
  }
  if (err == ERROR_ALREADY_EXISTS) {
    // It may be left over from a holder that has just ended: then the wait takes it over.
    const DWORD r = WaitForSingleObject(mutex.h, 0);
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) return std::optional<Handle>{};
  }
  return std::optional<Handle>(std::move(mutex));
}

FrontOutcome bring_window_to_front(std::wstring_view window_class, DWORD answer_limit_ms) {
  struct Search {
    std::wstring_view window_class;
    HWND found = nullptr;
  } search{window_class};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == GetCurrentProcessId()) return TRUE;
        // Class names are at most 256 characters.
        wchar_t name[257];
        const int n = GetClassNameW(window, name, 257);
        if (n <= 0 || std::wstring_view(name, static_cast<std::size_t>(n)) != s->window_class) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (!search.found) return FrontOutcome::not_found;
  DWORD_PTR ignored = 0;
  if (!SendMessageTimeoutW(search.found, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, answer_limit_ms, &ignored))
    return FrontOutcome::not_responding;
  if (IsIconic(search.found)) ShowWindow(search.found, SW_RESTORE);
  // Allowed: the user has just started this process, which makes it the foreground one.
  SetForegroundWindow(search.found);
  return FrontOutcome::shown;
}

}  // namespace zarn::platform::win32
