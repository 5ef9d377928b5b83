#include "provision/download_config.h"

namespace zarn::provision::download_config {

#if defined(__aarch64__)
const std::string_view uv_asset = "uv-aarch64-unknown-linux-gnu.tar.gz";
#else
const std::string_view uv_asset = "uv-x86_64-unknown-linux-gnu.tar.gz";
#endif
const std::string_view uv_archive_file = "uv.tar.gz";

// A static release-branch build from an automated builds host with one sums file for all assets.
const std::string_view ffmpeg_release_url = "https://github.com/BtbN/FFmpeg-Builds/releases/download/latest/";
#if defined(__aarch64__)
const std::string_view ffmpeg_asset = "ffmpeg-n7.1-latest-linuxarm64-gpl-7.1.tar.xz";
#else
const std::string_view ffmpeg_asset = "ffmpeg-n7.1-latest-linux64-gpl-7.1.tar.xz";
#endif
const std::string_view ffmpeg_checksums_file = "checksums.sha256";
const std::string_view ffmpeg_archive_file = "ffmpeg.tar.xz";

}  // namespace zarn::provision::download_config
