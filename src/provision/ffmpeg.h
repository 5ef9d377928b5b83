#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/app.h"

namespace zarn::provision {

// The portable programs' folder inside the runtime folder.
std::filesystem::path portable_ffmpeg_dir(const std::filesystem::path& runtime_dir);
// The folder holding the portable ffmpeg and ffprobe, nothing when both are on PATH, or an error.
std::expected<std::optional<std::filesystem::path>, std::string> ensure_ffmpeg(
    const shell::AppHandle& app, const std::filesystem::path& runtime_dir);

}  // namespace zarn::provision
