#pragma once
// SHA-256, for checking downloaded archives against the sums their publishers put beside them.
// The digest itself comes from the system (platform/digest.h).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::provision {

std::string sha256_hex(std::string_view bytes);
// Digest of a whole file, read in pieces so large archives need little memory.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& file);

// The digest listed for `file_name` in a sums file: lines of "<hex digest>  <name>" (a "*"
// before the name marks binary mode). A file with a single digest and no name applies to
// whatever it sits beside. Returned in lower case.
std::optional<std::string> find_listed_sha256(std::string_view sums_text, std::string_view file_name);

}  // namespace zarn::provision
