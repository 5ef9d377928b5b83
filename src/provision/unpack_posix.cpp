#include "platform/process.h"
#include "provision/command.h"
#include "provision/unpack.h"

namespace zarn::provision {

std::expected<void, std::string> expand_uv_archive(const shell::AppHandle& app, const std::filesystem::path& archive,
                                                   const std::filesystem::path& runtime_dir) {
  // The release archive holds its programs in one top folder named after the asset.
  platform::Command tar{.program = "tar",
                        .args = {"-xzf", archive.string(), "-C", runtime_dir.string(), "--strip-components=1"}};
  return run_command(app, tar);
}

std::expected<void, std::string> expand_ffmpeg_archive(const shell::AppHandle& app,
                                                       const std::filesystem::path& archive,
                                                       const std::filesystem::path& extract_dir) {
  platform::Command tar{.program = "tar", .args = {"-xJf", archive.string(), "-C", extract_dir.string()}};
  return run_command(app, tar);
}

}  // namespace zarn::provision
