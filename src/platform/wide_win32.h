#pragma once
// The Win32 boundary of the platform layer: every path and text crosses it as UTF-16, converted
// from and to UTF-8 here and nowhere else. (mingw's std::filesystem::path decodes a std::string
// with the ANSI code page, so letting it convert would break every non-ASCII name.)
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zarn::platform::win32 {

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// The form handed to file APIs: absolute, normalised, and with the \\?\ prefix, so a deep tree
// is not cut off at 260 characters.
std::wstring long_path(const std::filesystem::path& p);

// Owns a kernel handle; closes it once.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h = std::exchange(o.h, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h) CloseHandle(std::exchange(h, nullptr));
  }
  HANDLE release() { return std::exchange(h, nullptr); }
  explicit operator bool() const { return h != nullptr; }
};

// For a file opened with FILE_FLAG_OPEN_REPARSE_POINT: why it must not be used when it is a link
// (symbolic link, junction) or a folder rather than a plain file of its own; nothing when it is one.
std::optional<std::string> refuse_reparse_point(HANDLE file);

}  // namespace zarn::platform::win32
