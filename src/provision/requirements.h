#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "provision/uv.h"
#include "shell/app.h"

namespace zarn::provision {

std::expected<void, std::string> install_requirements(const shell::AppHandle& app,
                                                      const PythonManager& uv,
                                                      const std::filesystem::path& venv_python,
                                                      const std::filesystem::path& requirements_file);
// Installs the studio root's requirements.txt when its text differs from the cached one. Never fails.
void sync_requirements(const shell::AppHandle& app, const std::filesystem::path& runtime_dir,
                       const std::filesystem::path& venv_python, const std::filesystem::path& studio_root,
                       const std::filesystem::path& data_dir);

}  // namespace zarn::provision
