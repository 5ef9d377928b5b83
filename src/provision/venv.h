#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "provision/uv.h"
#include "shell/app.h"

namespace zarn::provision {

std::expected<void, std::string> create_venv(const shell::AppHandle& app, const PythonManager& uv,
                                             const std::filesystem::path& venv_dir);
// True exactly when `nvidia-smi -L` starts and exits 0. Its output never reaches the page.
bool detect_nvidia_gpu();
std::expected<void, std::string> install_pytorch(const shell::AppHandle& app, const PythonManager& uv,
                                                 const std::filesystem::path& venv_python, bool cuda);

}  // namespace zarn::provision
