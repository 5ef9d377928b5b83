#include "platform/device.h"

namespace zarn::platform {

HostSystem host_system() { return HostSystem::windows; }

// The GPU nodes this is asked about exist only on Linux.
std::expected<void, std::string> check_device_access(const std::filesystem::path&) {
  return std::unexpected(std::string("no such device on Windows"));
}

}  // namespace zarn::platform
