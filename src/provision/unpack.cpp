#include <algorithm>

#include "platform/error.h"
#include "platform/fs.h"
#include "provision/unpack.h"

namespace zarn::provision {

std::expected<void, std::string> copy_named_files_flat(const std::filesystem::path& from,
                                                       std::span<const std::string> names,
                                                       const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The iterator does not descend through links to folders; links to files are skipped below.
  fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied, ec);
  const auto search_failed = [&](const std::error_code& e) {
    return std::unexpected("Could not search " + from.string() + ": " + platform::os_error_text(e.value()));
  };
  if (ec) return search_failed(ec);
  for (const fs::recursive_directory_iterator end; it != end;) {
    const fs::path found = it->path();
    std::error_code kind_ec;
    const auto kind = it->symlink_status(kind_ec);
    const auto name = found.filename().string();
    if (!kind_ec && fs::is_regular_file(kind) && std::find(names.begin(), names.end(), name) != names.end()) {
      const fs::path target = to / name;
      // Replaced through a temporary file renamed into place: a full disk or a kill mid-copy must
      // not leave a truncated program that every later start would run.
      if (auto copied = platform::copy_file_replacing(found, target); !copied)
        return std::unexpected("Could not copy " + found.string() + " to " + target.string() + ": " +
                               copied.error());
    }
    it.increment(ec);
    if (ec) return search_failed(ec);
  }
  return {};
}

}  // namespace zarn::provision
