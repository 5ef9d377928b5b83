#pragma once
#include <filesystem>
#include <string>

namespace zarn::test {

// A fresh folder under the system's temp folder, removed with everything in it on destruction.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& tag = "zarn");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path / p; }
};

// Writes `content` to `path`, creating parent folders; `executable` sets mode 0755.
void write_file(const std::filesystem::path& path, const std::string& content, bool executable = false);
std::string read_file(const std::filesystem::path& path);

}  // namespace zarn::test
