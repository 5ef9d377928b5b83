#include "provision/ffmpeg.h"

#include <array>

#include "platform/fs.h"
#include "platform/paths.h"
#include "provision/download.h"
#include "provision/download_config.h"
#include "provision/unpack.h"
#include "provision/uv.h"
#include "runner/command.h"

namespace zarn::provision {

std::filesystem::path portable_ffmpeg_dir(const std::filesystem::path& runtime_dir) { return runtime_dir / "ffmpeg"; }

std::expected<std::optional<std::filesystem::path>, std::string> ensure_ffmpeg(
    const shell::AppHandle& app, const std::filesystem::path& runtime_dir) {
  const std::array<std::string, 2> programs{platform::executable_file_name("ffmpeg"),
                                            platform::executable_file_name("ffprobe")};
  const auto ffmpeg_dir = portable_ffmpeg_dir(runtime_dir);
  if (platform::is_file(ffmpeg_dir / programs[0]) && platform::is_file(ffmpeg_dir / programs[1])) return ffmpeg_dir;
  if (find_on_path("ffmpeg") && find_on_path("ffprobe")) return std::optional<std::filesystem::path>{};

  runner::enter_step(app, 78, "Downloading portable FFmpeg + FFprobe...");
  if (auto made = platform::create_dirs(ffmpeg_dir); !made)
    return std::unexpected("mkdir ffmpeg failed: " + made.error());

  namespace config = download_config;
  const std::string release(config::ffmpeg_release_url);
  const std::string checksums(config::ffmpeg_checksums_file);
  const auto archive = ffmpeg_dir / config::ffmpeg_archive_file;
  auto downloaded = download_verified(app, VerifiedDownload{
                                               .url = release + std::string(config::ffmpeg_asset),
                                               .archive = archive,
                                               .sums_url = release + checksums,
                                               .sums_file = ffmpeg_dir / checksums,
                                               .listed_name = std::string(config::ffmpeg_asset),
                                               .what = "FFmpeg",
                                           });
  if (!downloaded) return std::unexpected(downloaded.error());

  // A failed earlier installation may have left files that are not in this archive.
  const auto extract_dir = ffmpeg_dir / config::ffmpeg_extract_folder;
  (void)platform::remove_tree(extract_dir);
  if (auto made = platform::create_dirs(extract_dir); !made)
    return std::unexpected("mkdir ffmpeg failed: " + made.error());
  if (auto expanded = expand_ffmpeg_archive(app, archive, extract_dir); !expanded)
    return std::unexpected(expanded.error());
  if (auto copied = copy_named_files_flat(extract_dir, programs, ffmpeg_dir); !copied)
    return std::unexpected(copied.error());
  (void)platform::remove_tree(extract_dir);
  (void)platform::remove_file(archive);

  if (platform::is_file(ffmpeg_dir / programs[0])) return ffmpeg_dir;
  return std::unexpected(std::string(
      "FFmpeg could not be installed automatically. Please install FFmpeg (brew install ffmpeg / winget "
      "install Gyan.FFmpeg) and retry."));
}

}  // namespace zarn::provision
