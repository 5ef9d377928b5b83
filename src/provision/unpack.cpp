#include <algorithm>

#include "platform/fs.h"
#include "provision/unpack.h"

namespace zarn::provision {

std::expected<void, std::string> copy_named_files_flat(const std::filesystem::path& from,
                                                       std::span<const std::string> names,
                                                       const std::filesystem::path& to) {
  auto found = platform::list_files_below(from);
  if (!found) return std::unexpected("Could not search " + from.string() + ": " + found.error());
  for (const auto& file : *found) {
    const auto name = file.filename().string();
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    const std::filesystem::path target = to / name;
    // Replaced through a temporary file renamed into place: a full disk or a kill mid-copy must
    // not leave a truncated program that every later start would run.
    if (auto copied = platform::copy_file_replacing(file, target); !copied)
      return std::unexpected("Could not copy " + file.string() + " to " + target.string() + ": " + copied.error());
  }
  return {};
}

}  // namespace zarn::provision
