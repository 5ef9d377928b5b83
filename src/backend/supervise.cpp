#include "backend/supervise.h"

#include <string>
#include <thread>
#include <utility>

#include "backend/studio.h"
#include "platform/net.h"
#include "shell/boot_event.h"

namespace zarn::backend {

namespace {

constexpr auto connect_pause = std::chrono::milliseconds(180);
constexpr auto least_pause = std::chrono::milliseconds(10);

}  // namespace

std::expected<void, std::string> wait_for_backend(ChildSlot& slot, std::uint16_t port,
                                                  std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(std::string(ready_timeout_text));
    const std::uint64_t mark = backend_output_mark();
    // Readiness is the connect alone: the backend must not see a request it did not expect.
    if (platform::connect_loopback(port)) return {};
    if (auto status = check_exited(slot))
      return std::unexpected("Backend server exited early (" + platform::exit_status_text(*status) +
                             "). Check log above.");
    // The port is usually bound just before the backend says so; no need to sleep past that.
    pause_until_backend_output(mark, connect_pause, least_pause);
  }
}

std::expected<void, std::string> adopt_and_wait(ChildSlot& slot, std::uint16_t port,
                                                platform::Process process, std::chrono::seconds timeout) {
  replace_process(slot, std::move(process));
  return wait_for_backend(slot, port, timeout);
}

std::expected<void, std::string> adopt_and_wait_after_rollback(ChildSlot& slot, std::uint16_t port,
                                                               platform::Process process,
                                                               std::chrono::seconds timeout) {
  put_process(slot, std::move(process));
  return wait_for_backend(slot, port, timeout);
}

std::expected<void, std::string> recover_previous_build(BackendLaunch& launch,
                                                        const std::filesystem::path& packaged,
                                                        ChildSlot& slot, RecoveryCaller caller,
                                                        std::chrono::seconds timeout) {
  if (caller == RecoveryCaller::boot)
    shell::emit_log(launch.app, "Updated studio build failed to start; rolling back to previous version...");
  take_and_stop(slot);
  roll_back_update(launch.data_dir);
  launch.studio_root = select_studio_root(packaged, launch.data_dir);
  auto process = launch_backend(launch);
  if (!process) return std::unexpected(process.error());
  if (caller == RecoveryCaller::boot)
    return adopt_and_wait_after_rollback(slot, launch.port, std::move(*process), timeout);
  put_process(slot, std::move(*process));
  return wait_for_backend(slot, launch.port, timeout);
}

}  // namespace zarn::backend
