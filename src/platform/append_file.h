#pragma once
// A file written only at its end, as a log is. Child processes do not inherit it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zarn::platform {

struct AppendFile {
  std::intptr_t handle = -1;  // the system's descriptor or handle; -1 when closed
  std::uintmax_t size = 0;    // bytes in the file, counted from its size at opening
};

// Opens `path` for appending, creating it if missing. Errors as OS error texts.
std::expected<AppendFile, std::string> open_append_file(const std::filesystem::path& path);
// Writes all of `bytes` at the end of the file. On an error (a full disk), what was written of
// them is cut off again where the system allows it (Linux), so that the file does not end in the
// middle of them. Errors as OS error texts.
std::expected<void, std::string> append_to_file(AppendFile& file, std::string_view bytes);
void close_append_file(AppendFile& file);

}  // namespace zarn::platform
