#include "provision/uv.h"

#include <initializer_list>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "provision/download.h"
#include "provision/download_config.h"
#include "provision/unpack.h"
#include "runner/command.h"
#include "shell/boot_event.h"

namespace zarn::provision {

namespace {

// uv's read timeout, the longest it waits between two reads. Its default of 30 s gives up on a
// large wheel (PyTorch's run to gigabytes) over a slow or congested link, and an older uv does
// not retry that. 60 s is the stall limit of the launcher's own downloads.
constexpr std::string_view uv_read_timeout_seconds = "60";

bool set_by_user(const char* name) {
  auto value = platform::get_env(name);
  return value && !value->empty();
}

}  // namespace

std::filesystem::path uv_python_install_dir(const std::filesystem::path& runtime_dir) { return runtime_dir / "python"; }
std::filesystem::path uv_cache_dir(const std::filesystem::path& runtime_dir) { return runtime_dir / "uv_cache"; }

std::vector<std::pair<std::string, std::string>> uv_environment(const shell::AppHandle& app,
                                                                const std::filesystem::path& runtime_dir) {
  std::vector<std::pair<std::string, std::string>> env;
  // `names`: the variable, then any older name uv still reads for it.
  auto ours_unless_theirs = [&](std::initializer_list<const char*> names, std::string value) {
    for (const char* name : names) {
      if (!set_by_user(name)) continue;
      shell::emit_log(app, std::string("Using your own ") + name + " for uv: " + platform::get_env(name).value_or(""));
      return;
    }
    env.emplace_back(*names.begin(), std::move(value));
  };
  ours_unless_theirs({"UV_PYTHON_INSTALL_DIR"}, uv_python_install_dir(runtime_dir).string());
  ours_unless_theirs({"UV_CACHE_DIR"}, uv_cache_dir(runtime_dir).string());
  ours_unless_theirs({"UV_HTTP_TIMEOUT", "UV_REQUEST_TIMEOUT", "HTTP_TIMEOUT"}, std::string(uv_read_timeout_seconds));
  return env;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  return platform::find_program_on_path(name);
}

std::expected<std::filesystem::path, std::string> ensure_uv(const shell::AppHandle& app,
                                                           const std::filesystem::path& runtime_dir) {
  const auto local = runtime_dir / platform::executable_file_name("uv");
  if (platform::is_file(local)) return local;
  if (auto on_path = find_on_path("uv")) return *on_path;

  runner::enter_step(app, 12, "Downloading portable Python manager (uv)...");
  if (auto made = platform::create_dirs(runtime_dir); !made)
    return std::unexpected("mkdir runtime failed: " + made.error());

  namespace config = download_config;
  const std::string asset(config::uv_asset);
  const std::string url = std::string(config::uv_release_url) + asset;
  const auto archive = runtime_dir / config::uv_archive_file;
  auto downloaded = download_verified(app, VerifiedDownload{
                                               .url = url,
                                               .archive = archive,
                                               .sums_url = url + std::string(config::uv_checksum_suffix),
                                               .sums_file = runtime_dir / (std::string(config::uv_archive_file) + std::string(config::uv_checksum_suffix)),
                                               .listed_name = asset,
                                               .what = "uv",
                                           });
  if (!downloaded) return std::unexpected(downloaded.error());
  if (auto expanded = expand_uv_archive(app, archive, runtime_dir); !expanded)
    return std::unexpected(expanded.error());
  (void)platform::remove_file(archive);

  if (platform::is_file(local)) return local;
  return std::unexpected(std::string("uv binary was not found after extraction"));
}

}  // namespace zarn::provision
