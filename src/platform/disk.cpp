#include <atomic>

#include "platform/disk.h"

namespace zarn::platform {

namespace {
std::atomic<std::int64_t> free_space_override{-1};
}  // namespace

std::expected<std::uint64_t, std::string> free_space_of_file_system(const std::filesystem::path& path);

std::expected<std::uint64_t, std::string> free_space(const std::filesystem::path& path) {
  if (const auto forced = free_space_override.load(); forced >= 0) return static_cast<std::uint64_t>(forced);
  return free_space_of_file_system(path);
}

void set_free_space_for_tests(std::optional<std::uint64_t> bytes) {
  free_space_override.store(bytes ? static_cast<std::int64_t>(*bytes) : -1);
}

}  // namespace zarn::platform
