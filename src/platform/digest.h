#pragma once
// SHA-256 from the system's own implementation (BCrypt on Windows, GLib's checksum on Linux):
// checking a download is no place for home-made cryptography.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zarn::platform {

// Lower-case hexadecimal digests.
std::string sha256_hex(std::string_view bytes);
// Read in pieces, so a large archive needs little memory.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& file);

}  // namespace zarn::platform
