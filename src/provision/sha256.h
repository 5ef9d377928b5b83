#pragma once
// SHA-256, for checking downloaded archives against the sums their publishers put beside them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::provision {

struct Sha256 {
  std::array<std::uint32_t, 8> state{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<unsigned char, 64> block{};
  std::size_t block_used = 0;
  std::uint64_t total_bytes = 0;
};

void sha256_update(Sha256& hash, std::string_view bytes);
// Lower-case hexadecimal digest. The state is spent afterwards.
std::string sha256_finish(Sha256& hash);
std::string sha256_hex(std::string_view bytes);
// Digest of a whole file, read in pieces so large archives need little memory.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& file);

// The digest listed for `file_name` in a sums file: lines of "<hex digest>  <name>" (a "*"
// before the name marks binary mode). A file with a single digest and no name applies to
// whatever it sits beside. Returned in lower case.
std::optional<std::string> find_listed_sha256(std::string_view sums_text, std::string_view file_name);

}  // namespace zarn::provision
