#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace zarn::provision {

// The first file for the program `name` on PATH, by this platform's rules.
std::optional<std::filesystem::path> find_on_path(std::string_view name);
// The uv executable to use: the runtime folder's copy, one on PATH, or a fresh download.
std::expected<std::filesystem::path, std::string> ensure_uv(const shell::AppHandle& app,
                                                           const std::filesystem::path& runtime_dir);

}  // namespace zarn::provision
