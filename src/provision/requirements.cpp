#include "provision/requirements.h"

#include "platform/fs.h"
#include "platform/process.h"
#include "runner/command.h"
#include "provision/uv.h"

namespace zarn::provision {

std::expected<void, std::string> install_requirements(const shell::AppHandle& app, const PythonManager& uv,
                                                      const std::filesystem::path& venv_python,
                                                      const std::filesystem::path& requirements_file) {
  platform::Command command{
      .program = uv.program,
      .args = {"pip", "install", "--python", venv_python.string(), "-r", requirements_file.string()},
      .env = uv.env};
  return run_uv(app, command);
}

void sync_requirements(const shell::AppHandle& app, const RuntimeLayout& runtime,
                       const std::filesystem::path& studio_root) {
  const auto requirements_file = studio_root / "requirements.txt";
  const auto& cache = runtime.requirements_cache;
  if (!platform::is_file(requirements_file)) return;
  auto wanted = platform::read_text_utf8(requirements_file);
  if (!wanted) return;
  if (auto installed = platform::read_text_utf8(cache);
      installed && platform::trim_unicode_space(*installed) == platform::trim_unicode_space(*wanted))
    return;

  // Every failure from here on leaves the old cache, so the next start or restart tries again.
  auto uv = ensure_uv(app, runtime.runtime_dir);
  if (!uv) return;
  const PythonManager manager{.program = *uv, .env = uv_environment(app, runtime.runtime_dir)};
  if (!install_requirements(app, manager, runtime.venv_python, requirements_file)) return;
  (void)platform::write_file(cache, *wanted);
}

}  // namespace zarn::provision
