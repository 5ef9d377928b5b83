#include <sys/statvfs.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "platform/disk.h"
#include "platform/error.h"

namespace zarn::platform {

std::expected<std::uint64_t, std::string> free_space_of_file_system(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::optional<std::uint64_t> written_bytes(const Process& process) {
  // Only the id is read: the runner's own thread may be reaping the child at this moment.
  if (process.id <= 0) return std::nullopt;
  // "wchar" counts every byte handed to write(), which is what an installer that fills a venv or
  // a download does; the block-layer figure stays 0 on some file systems.
  std::ifstream io("/proc/" + std::to_string(process.id) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return std::nullopt;
}

}  // namespace zarn::platform
