#pragma once
// Every address the launcher downloads from, in one place. All are HTTPS; the downloader is also
// told to refuse anything else, redirects included.
#include <string_view>

namespace zarn::provision::download_config {

// The portable Python manager: the newest release, with the publisher's "<asset>.sha256" beside it.
inline constexpr std::string_view uv_release_url = "https://github.com/astral-sh/uv/releases/latest/download/";
#if defined(__aarch64__)
inline constexpr std::string_view uv_asset = "uv-aarch64-unknown-linux-gnu.tar.gz";
#else
inline constexpr std::string_view uv_asset = "uv-x86_64-unknown-linux-gnu.tar.gz";
#endif
inline constexpr std::string_view uv_checksum_suffix = ".sha256";
// Local names inside the runtime folder while the Python manager is being installed.
inline constexpr std::string_view uv_archive_file = "uv.tar.gz";
inline constexpr std::string_view uv_extract_folder = "_uv_extract";

// PyTorch's CUDA 12.8 wheel index.
inline constexpr std::string_view pytorch_cuda_index_url = "https://download.pytorch.org/whl/cu128";

// FFmpeg: a static release-branch build from an automated builds host that publishes one
// SHA-256 sums file for all assets of the release.
inline constexpr std::string_view ffmpeg_release_url =
    "https://github.com/BtbN/FFmpeg-Builds/releases/download/latest/";
#if defined(__aarch64__)
inline constexpr std::string_view ffmpeg_asset = "ffmpeg-n7.1-latest-linuxarm64-gpl-7.1.tar.xz";
#else
inline constexpr std::string_view ffmpeg_asset = "ffmpeg-n7.1-latest-linux64-gpl-7.1.tar.xz";
#endif
inline constexpr std::string_view ffmpeg_checksums_file = "checksums.sha256";
// Local names inside the FFmpeg folder while an installation runs.
inline constexpr std::string_view ffmpeg_archive_file = "ffmpeg.tar.xz";
inline constexpr std::string_view ffmpeg_extract_folder = "_extract";

// Free space a first launch needs in the data folder's file system, measured on finished installs
// (the README says how): PyTorch with the CUDA 12.8 libraries, or the plain build, plus Python
// 3.12, uv, the studio's requirements, FFmpeg and the downloads on their way.
inline constexpr unsigned long long first_launch_space_cuda = 12ULL << 30;
inline constexpr unsigned long long first_launch_space_plain = 8ULL << 30;

}  // namespace zarn::provision::download_config
