#include "backend/supervise.h"

#include <string>
#include <thread>
#include <utility>

#include "backend/studio.h"
#include "platform/net.h"
#include "provision/requirements.h"
#include "shell/boot_event.h"

namespace zarn::backend {

namespace {

constexpr auto connect_pause = std::chrono::milliseconds(180);
constexpr auto supervision_tick = std::chrono::milliseconds(300);
constexpr std::uint32_t restart_exit_code = 42;

}  // namespace

std::expected<void, std::string> wait_for_backend(ChildSlot& slot, std::uint16_t port,
                                                  std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(std::string("Timed out waiting for local backend server to start."));
    // Readiness is the connect alone: the backend must not see a request it did not expect.
    if (platform::connect_loopback(port)) return {};
    if (auto status = check_exited(slot))
      return std::unexpected("Backend server exited early (" + platform::exit_status_text(*status) +
                             "). Check log above.");
    std::this_thread::sleep_for(connect_pause);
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

void start_supervision(Supervision supervision) {
  std::thread(supervise_backend, std::move(supervision)).detach();
}

void supervise_backend(Supervision supervision) {
  auto child = shell::managed_state<BackendChild>(supervision.app);
  if (!child) return;
  // Own references: the thread may outlive the managed state's holders.
  const std::shared_ptr<ChildSlot> slot = child->slot;
  const std::shared_ptr<std::atomic<bool>> shutdown = child->shutdown;
  child.reset();

  while (true) {
    std::this_thread::sleep_for(supervision_tick);
    if (shutdown->load()) break;
    const auto status = reap_exited(*slot);
    if (!status || status->exit_code() != restart_exit_code) continue;
    if (shutdown->load()) continue;

    const bool promoted = promote_pending_update(supervision.data_dir);
    BackendLaunch launch{
        .app = supervision.app,
        .venv_python = supervision.venv_python,
        .studio_root = select_studio_root(supervision.packaged_studio, supervision.data_dir),
        .data_dir = supervision.data_dir,
        .ffmpeg_dir = supervision.ffmpeg_dir,
        .port = supervision.port,
    };
    provision::sync_requirements(supervision.app, supervision.runtime_dir, supervision.venv_python,
                                 launch.studio_root, supervision.data_dir);
    std::expected<void, std::string> started;
    if (auto process = launch_backend(launch)) {
      put_process(*slot, std::move(*process));
      started = wait_for_backend(*slot, supervision.port, supervision.ready_timeout);
    } else {
      started = std::unexpected(process.error());
    }
    // Only a freshly promoted update is suspect; a build that ran before gets no rollback.
    if (!started && promoted)
      (void)recover_previous_build(launch, supervision.packaged_studio, *slot, RecoveryCaller::supervision,
                                   supervision.ready_timeout);
  }
}

}  // namespace zarn::backend
