#include "provision/uv.h"

#include "platform/fs.h"
#include "platform/paths.h"
#include "provision/download.h"
#include "provision/download_config.h"
#include "provision/unpack.h"
#include "runner/command.h"
#include "shell/boot_event.h"

namespace zarn::provision {

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  return platform::find_program_on_path(name);
}

std::expected<std::filesystem::path, std::string> ensure_uv(const shell::AppHandle& app,
                                                           const std::filesystem::path& runtime_dir) {
  const auto local = runtime_dir / platform::executable_file_name("uv");
  if (platform::is_file(local)) return local;
  if (auto on_path = find_on_path("uv")) return *on_path;

  shell::emit_progress(app, 12, "Downloading portable Python manager (uv)...");
  runner::set_step_text("Downloading portable Python manager (uv)...");
  if (auto made = platform::create_dirs(runtime_dir); !made)
    return std::unexpected("mkdir runtime failed: " + made.error());

  namespace config = download_config;
  const std::string asset(config::uv_asset);
  const std::string url = std::string(config::uv_release_url) + asset;
  const auto archive = runtime_dir / config::uv_archive_file;
  auto downloaded = download_verified(app, VerifiedDownload{
                                               .url = url,
                                               .archive = archive,
                                               .sums_url = url + std::string(config::uv_checksum_suffix),
                                               .sums_file = runtime_dir / (std::string(config::uv_archive_file) + std::string(config::uv_checksum_suffix)),
                                               .listed_name = asset,
                                           });
  if (!downloaded) return std::unexpected(downloaded.error());
  if (auto expanded = expand_uv_archive(app, archive, runtime_dir); !expanded)
    return std::unexpected(expanded.error());
  (void)platform::remove_file(archive);

  if (platform::is_file(local)) return local;
  return std::unexpected(std::string("uv binary was not found after extraction"));
}

}  // namespace zarn::provision
