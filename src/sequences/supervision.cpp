#include "sequences/supervision.h"

#include <string>
#include <thread>
#include <utility>

#include "backend/child.h"
#include "backend/launch.h"
#include "backend/studio.h"
#include "provision/requirements.h"

namespace zarn::sequences {

namespace {

constexpr auto supervision_tick = std::chrono::milliseconds(300);
constexpr std::uint32_t restart_exit_code = 42;

}  // namespace

void start_supervision(Supervision supervision) {
  std::thread(supervise_backend, std::move(supervision)).detach();
}

void supervise_backend(Supervision supervision) {
  auto child = shell::managed_state<backend::BackendChild>(supervision.app);
  if (!child) return;
  // Own references: the thread may outlive the managed state's holders.
  const std::shared_ptr<backend::ChildSlot> slot = child->slot;
  const std::shared_ptr<std::atomic<bool>> shutdown = child->shutdown;
  child.reset();

  while (true) {
    std::this_thread::sleep_for(supervision_tick);
    if (shutdown->load()) break;
    const auto status = backend::reap_exited(*slot);
    if (!status || status->exit_code() != restart_exit_code) continue;
    if (shutdown->load()) continue;

    const bool promoted = backend::promote_pending_update(supervision.data_dir);
    backend::BackendLaunch launch{
        .app = supervision.app,
        .venv_python = supervision.venv_python,
        .studio_root = backend::select_studio_root(supervision.packaged_studio, supervision.data_dir),
        .data_dir = supervision.data_dir,
        .ffmpeg_dir = supervision.ffmpeg_dir,
        .port = supervision.port,
    };
    provision::sync_requirements(supervision.app, supervision.runtime_dir, supervision.venv_python,
                                 launch.studio_root, supervision.data_dir);
    std::expected<void, std::string> started;
    if (auto process = backend::launch_backend(launch)) {
      backend::put_process(*slot, std::move(*process));
      started = backend::wait_for_backend(*slot, supervision.port, supervision.ready_timeout);
    } else {
      started = std::unexpected(process.error());
    }
    // Only a freshly promoted update is suspect; a build that ran before gets no rollback.
    if (!started && promoted)
      (void)backend::recover_previous_build(launch, supervision.packaged_studio, *slot, backend::RecoveryCaller::supervision,
                                   supervision.ready_timeout);
  }
}

}  // namespace zarn::sequences
