#pragma once
// The host as choosing a PyTorch build needs to know it: which system it is, and whether this user
// may use a GPU's device node.
#include <expected>
#include <filesystem>
#include <string>

namespace zarn::platform {

// posix: Linux.
enum class HostSystem { posix, windows };
HostSystem host_system();

// Whether this user may open `device` for reading and writing, with the permission bits, groups
// and access lists as the system applies them to the launcher's effective ids. Nothing is opened:
// opening a GPU's compute node sets up driver state for the opener. Error: the system's reason.
std::expected<void, std::string> check_device_access(const std::filesystem::path& device);

}  // namespace zarn::platform
