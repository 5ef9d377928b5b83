#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "provision/download_config.h"
#include "provision/powershell.h"
#include "provision/unpack.h"
#include "runner/command.h"

namespace zarn::provision {

namespace {

std::expected<void, std::string> expand(const shell::AppHandle& app, const std::filesystem::path& archive,
                                        const std::filesystem::path& destination) {
  platform::Command powershell{.program = "powershell", .args = expand_archive_args(archive, destination)};
  return runner::run_command(app, powershell);
}

}  // namespace

std::expected<void, std::string> expand_uv_archive(const shell::AppHandle& app, const std::filesystem::path& archive,
                                                   const std::filesystem::path& runtime_dir) {
  // Expanded aside and the programs taken from wherever the archive keeps them, as on Linux: an
  // archive never writes straight into the runtime folder, and a release that moves its programs
  // into a top folder still works.
  const auto extract = runtime_dir / download_config::uv_extract_folder;
  (void)platform::remove_tree(extract);
  if (auto made = platform::create_dirs(extract); !made)
    return std::unexpected("mkdir runtime failed: " + made.error());
  auto expanded = expand(app, archive, extract);
  if (expanded) {
    const std::string programs[] = {platform::executable_file_name("uv"), platform::executable_file_name("uvx"),
                                    platform::executable_file_name("uvw")};
    expanded = copy_named_files_flat(extract, programs, runtime_dir);
  }
  (void)platform::remove_tree(extract);
  return expanded;
}

std::expected<void, std::string> expand_ffmpeg_archive(const shell::AppHandle& app,
                                                       const std::filesystem::path& archive,
                                                       const std::filesystem::path& extract_dir) {
  return expand(app, archive, extract_dir);
}

}  // namespace zarn::provision
