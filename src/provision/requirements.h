#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "provision/runtime_layout.h"
#include "provision/uv.h"
#include "shell/app.h"

namespace zarn::provision {

std::expected<void, std::string> install_requirements(const shell::AppHandle& app, const PythonManager& uv,
                                                      const std::filesystem::path& venv_python,
                                                      const std::filesystem::path& requirements_file);
// Installs the studio root's requirements.txt into the runtime when its text differs from the
// runtime's requirements cache. Never fails.
void sync_requirements(const shell::AppHandle& app, const RuntimeLayout& runtime,
                       const std::filesystem::path& studio_root);

}  // namespace zarn::provision
