#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "provision/download_config.h"
#include "runner/command.h"
#include "provision/unpack.h"

namespace zarn::provision {

std::expected<void, std::string> expand_uv_archive(const shell::AppHandle& app, const std::filesystem::path& archive,
                                                   const std::filesystem::path& runtime_dir) {
  // Releases keep their programs in one top folder named after the asset, but a flat archive must
  // work as well: expand aside, then take the programs from wherever they sit.
  const auto extract = runtime_dir / download_config::uv_extract_folder;
  (void)platform::remove_tree(extract);
  if (auto made = platform::create_dirs(extract); !made)
    return std::unexpected("mkdir runtime failed: " + made.error());
  platform::Command tar{.program = "tar", .args = {"-xzf", archive.string(), "-C", extract.string()}};
  auto expanded = runner::run_command(app, tar);
  if (expanded) {
    const std::string programs[] = {platform::executable_file_name("uv"), platform::executable_file_name("uvx")};
    expanded = copy_named_files_flat(extract, programs, runtime_dir);
  }
  (void)platform::remove_tree(extract);
  return expanded;
}

std::expected<void, std::string> expand_ffmpeg_archive(const shell::AppHandle& app,
                                                       const std::filesystem::path& archive,
                                                       const std::filesystem::path& extract_dir) {
  platform::Command tar{.program = "tar", .args = {"-xJf", archive.string(), "-C", extract_dir.string()}};
  return runner::run_command(app, tar);
}

}  // namespace zarn::provision
