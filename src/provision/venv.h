#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "provision/gpu.h"
#include "provision/uv.h"
#include "shell/app.h"

namespace zarn::provision {

std::expected<void, std::string> create_venv(const shell::AppHandle& app, const PythonManager& uv,
                                             const std::filesystem::path& venv_dir);
// PyTorch and torchvision of the chosen build, from its index (or uv's default one).
std::expected<void, std::string> install_pytorch(const shell::AppHandle& app, const PythonManager& uv,
                                                 const std::filesystem::path& venv_python,
                                                 const PytorchChoice& build);

// One line for the page log (and so the log file) on what the installed PyTorch sees: its version,
// the GPU it will use, or why it uses none. Information only: whatever the venv's Python does,
// including not answering within `limit` (a first import of torch can take many seconds), the
// launch goes on.
void report_pytorch(const shell::AppHandle& app, const std::filesystem::path& venv_python,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace zarn::provision
