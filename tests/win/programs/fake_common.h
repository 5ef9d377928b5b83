#pragma once
// What the stand-in programs share. They are built with the launcher's toolchain and run as real
// Windows programs; each keeps a log of its arguments where the test can read them.
#include <windows.h>
#include <shellapi.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace zarn::fake {

inline std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

inline std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The arguments after the program, as the system splits the command line.
inline std::vector<std::wstring> args() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  LocalFree(argv);
  return out;
}

inline std::optional<std::string> env(const std::wstring& name) {
  wchar_t buf[32767];
  const DWORD n = GetEnvironmentVariableW(name.c_str(), buf, 32767);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return narrow(std::wstring_view(buf, n));
}

inline std::wstring own_path() {
  wchar_t self[32767];
  const DWORD n = GetModuleFileNameW(nullptr, self, 32767);
  return std::wstring(self, n);
}

inline std::wstring own_stem() {
  std::wstring path = own_path();
  path = path.substr(path.find_last_of(L"\\/") + 1);
  if (path.size() > 4 && _wcsicmp(path.c_str() + path.size() - 4, L".exe") == 0) path.resize(path.size() - 4);
  return path;
}

inline void write_to(HANDLE h, std::string_view text) {
  DWORD n = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}
inline void say_out(std::string_view text) { write_to(GetStdHandle(STD_OUTPUT_HANDLE), text); }
inline void say_err(std::string_view text) { write_to(GetStdHandle(STD_ERROR_HANDLE), text); }

inline bool append_file(const std::wstring& path, std::string_view text) {
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  CloseHandle(h);
  return ok;
}

inline bool write_whole_file(const std::wstring& path, std::string_view text) {
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  CloseHandle(h);
  return ok && n == text.size();
}

inline std::optional<std::string> read_whole_file(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string data;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
  CloseHandle(h);
  return data;
}

inline bool file_exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Creates the folder and its missing parents.
inline bool make_dirs(const std::wstring& path) {
  if (path.empty()) return false;
  if (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return true;
  const std::size_t cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos || cut == 0 || !make_dirs(path.substr(0, cut))) return false;
  return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// Appends this invocation's arguments to %ZARN_FAKE_LOG_DIR%\<name>.log: one per line, then an
// empty line.
inline void log_invocation(const std::wstring& name) {
  auto dir = env(L"ZARN_FAKE_LOG_DIR");
  if (!dir) return;
  std::string entry;
  for (const auto& a : args()) entry += narrow(a) + "\n";
  entry += "\n";
  append_file(widen(*dir) + L"\\" + name + L".log", entry);
}

// Appends the named variables this invocation sees, as "NAME=value" lines (unset ones left out),
// then an empty line, to %ZARN_FAKE_LOG_DIR%\<name>.env.log.
inline void log_environment(const std::wstring& name, std::initializer_list<const wchar_t*> variables) {
  auto dir = env(L"ZARN_FAKE_LOG_DIR");
  if (!dir) return;
  std::string entry;
  for (const wchar_t* variable : variables)
    if (auto value = env(variable)) entry += narrow(variable) + "=" + *value + "\n";
  entry += "\n";
  append_file(widen(*dir) + L"\\" + name + L".env.log", entry);
}

// "--version": prints the first line of the file "<program>.version" beside the program, else
// `fallback`. The version line either way.
inline std::string version_line(std::string_view fallback) {
  auto text = read_whole_file(own_path() + L".version");
  if (!text || text->empty()) return std::string(fallback);
  std::string line = text->substr(0, text->find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace zarn::fake
