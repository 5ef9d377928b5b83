#include "provision/venv.h"

#include "platform/process.h"
#include "runner/command.h"
#include "provision/download_config.h"

namespace zarn::provision {

std::expected<void, std::string> create_venv(const shell::AppHandle& app, const PythonManager& uv,
                                             const std::filesystem::path& venv_dir) {
  platform::Command command{.program = uv.program,
                            .args = {"venv", "--python", "3.12", "--clear", venv_dir.string()},
                            .env = uv.env};
  return run_uv(app, command);
}

bool detect_nvidia_gpu() {
  // Run apart from the command runner: the driver's listing is nobody's business but ours.
  auto process = platform::spawn_process(platform::Command{.program = "nvidia-smi",
                                                           .args = {"-L"},
                                                           .std_in = platform::Stdio::discard,
                                                           .std_out = platform::Stdio::discard,
                                                           .std_err = platform::Stdio::discard,
                                                           .no_window = true});
  if (!process) return false;
  auto status = platform::wait_process(*process);
  return status && status->success();
}

std::expected<void, std::string> install_pytorch(const shell::AppHandle& app, const PythonManager& uv,
                                                 const std::filesystem::path& venv_python, bool cuda) {
  platform::Command command{.program = uv.program,
                            .args = {"pip", "install", "--python", venv_python.string(), "torch", "torchvision"},
                            .env = uv.env};
  if (cuda) {
    command.args.emplace_back("--index-url");
    command.args.emplace_back(download_config::pytorch_cuda_index_url);
  }
  return run_uv(app, command);
}

}  // namespace zarn::provision
