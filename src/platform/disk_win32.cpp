#include <windows.h>

#include "platform/disk.h"
#include "platform/error.h"
#include "platform/wide_win32.h"

namespace zarn::platform {

std::expected<std::uint64_t, std::string> free_space_of_file_system(const std::filesystem::path& path) {
  // The nearest folder that exists: the data folder may not have been made yet.
  std::filesystem::path probe = path;
  while (GetFileAttributesW(win32::long_path(probe).c_str()) == INVALID_FILE_ATTRIBUTES && probe.has_parent_path() &&
         probe.parent_path() != probe)
    probe = probe.parent_path();
  ULARGE_INTEGER available{};
  // What the calling user may write, quotas included.
  if (!GetDiskFreeSpaceExW(win32::long_path(probe).c_str(), &available, nullptr, nullptr))
    return std::unexpected(os_error_text(last_os_error()));
  return available.QuadPart;
}

std::optional<std::uint64_t> written_bytes(const Process& process) {
  // A handle of its own, opened by id: the runner's thread may be reaping the child (and closing
  // the Process's handle) at this moment.
  if (process.id <= 0) return std::nullopt;
  win32::Handle handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(process.id)));
  if (!handle) return std::nullopt;
  IO_COUNTERS counters{};
  if (!GetProcessIoCounters(handle.h, &counters)) return std::nullopt;
  return counters.WriteTransferCount;
}

}  // namespace zarn::platform
